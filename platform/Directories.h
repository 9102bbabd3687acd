// Where the engine keeps the user's documents, its caches and its data.
#pragma once

#include <string>

namespace zomirel::platform {

// Folders the engine creates are private to the user, and so are its files.
constexpr unsigned kPrivateDirectoryMode = 0700;
constexpr unsigned kPrivateFileMode = 0600;

// All paths are absolute, without a trailing "/", and are resolved from the
// environment on every call. An empty text means no home could be found.

// The user's home: $HOME, else the password database.
std::string HomeDir();

// $XDG_DOCUMENTS_DIR, else the XDG_DOCUMENTS_DIR line of
// $XDG_CONFIG_HOME/user-dirs.dirs, else ~/Documents. Not created here: it is
// the user's folder.
std::string DocumentsDir();

// $XDG_CACHE_HOME/qumo (default ~/.cache/qumo), created 0700 when missing.
std::string CachesDir();

// $XDG_DATA_HOME/qumo (default ~/.local/share/qumo), created 0700 when
// missing. Stands for both the Library and the application-support folders.
std::string LibraryDir();

// Creates `path` and its missing parents with kPrivateDirectoryMode; true
// when it ends up a directory.
bool EnsurePrivateDirectory(const std::string& path);

// Scratch folders for one owner's files: "<label>.XXXXXX" made by mkdtemp
// (0700) under $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp, so no other user
// can have placed anything in it. Empty on failure.
std::string CreatePrivateTempDirectory(const std::string& label);

// Creates an empty file (kPrivateFileMode) where nothing exists yet: an
// existing file or link fails rather than being followed or reused.
bool CreateExclusiveFile(const std::string& path);

// Removes a scratch folder and what lies directly in it without following
// links: a link inside is unlinked, never what it names, and a link in
// place of the folder is left alone. False when something stayed.
bool RemovePrivateTempDirectory(const std::string& path);

}  // namespace zomirel::platform
