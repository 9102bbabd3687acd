// The application's own read-only files (shader texts, sounds, interface
// files), which a desktop application keeps in its bundle. Here they lie in
// one folder, share/qumo/resources beside the executable's bin folder,
// unless the application names another.
#pragma once

#include <string>

namespace zomirel::platform {

// Absolute, without a trailing "/"; empty when the executable's place is
// unknown and no folder was named.
std::string MainBundleResourceDirectory();
// An empty text goes back to the default.
void SetMainBundleResourceDirectory(const std::string& directory);

// The path of the resource `name` of type `type` ("name.type", or "name"
// for an empty type) when a regular file of that name lies in the folder;
// empty otherwise. A name or type that would leave the folder (a "/", or a
// file name of "." or "..") finds nothing.
std::string PathForResource(const std::string& name, const std::string& type);

// The resource's whole text; false as PathForResource finds nothing, or
// when the file cannot be read.
bool ReadResourceText(const std::string& name, const std::string& type, std::string* text);

}  // namespace zomirel::platform
