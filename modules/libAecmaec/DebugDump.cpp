/*
 * Writes and reads debug audio in the caches folder through a fixed table of open files, each
 * found again by its dump name. The first call with a name opens the file, later calls continue at
 * its current position, and a close call frees the slot. A WAV dump starts with a blank header
 * that DebugDump_WriteWavHeader fills in at the end, so that call has to follow the last write.
 * The rest, which prints level meters and text scopes, handles bits and samples and does linear
 * prediction, does not touch the table.
 */
#include "modules/libAecmaec/DebugDump.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "modules/libAecmaec/AecmaecLogger.h"
#include "platform/Directories.h"

namespace zomirel {

namespace {

// One byte more than the longest name, so a stored name keeps its terminator.
constexpr int kNameBytes = kDebugDumpNameMax + 1;
// 12 bytes of RIFF header, 24 of format chunk and 8 of data chunk header.
constexpr int kWavHeaderBytes = 44;
constexpr int kMeterWidth = 30;
// The bar character in the console's GB2312 encoding.
constexpr char kBarGlyph[] = "\xA1\xF6";

// An empty name marks a free slot. `header` matters only for WAV files: while one is being
// written, the four bytes at offset 40 hold the running count of data bytes.
struct Slot {
  char name[kNameBytes];
  FILE* file;
  uint8_t header[kWavHeaderBytes];
};

// `missing` and `present` remember the answers of DebugDump_FileExists, with an empty entry
// meaning free, as in the slots.
struct Tables {
  Slot slots[kDebugDumpSlots];
  char missing[kDebugDumpSlots][kNameBytes];
  char present[kDebugDumpSlots][kNameBytes];
  char prefix[kNameBytes];
};

// Static storage starts out zeroed, so on first use each slot and cache entry is already free.
Tables& State() {
  static Tables tables{};
  return tables;
}

// Every name that opens a file passes through here. An empty name would look like a free slot, and
// a slash or a dot name would lead out of the caches folder or to the folder itself. strnlen stops
// after kNameBytes, so an overlong name is not read to its end.
bool NameUsable(const char* name) {
  if (name == nullptr || name[0] == '\0') {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "debug dump: empty name refused");
    return false;
  }
  const size_t len = strnlen(name, kNameBytes);
  if (len > static_cast<size_t>(kDebugDumpNameMax)) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "debug dump: name longer than %d characters refused",
                      kDebugDumpNameMax);
    return false;
  }
  if (std::strchr(name, '/') != nullptr || std::strcmp(name, "..") == 0 || std::strcmp(name, ".") == 0) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "debug dump: name %s is not a plain file name", name);
    return false;
  }
  return true;
}

// The file behind a dump name: inside the caches folder.
std::string PathOf(const char* name) {
  // Without a caches folder the path is empty, which both open functions turn into nullptr.
  const std::string dir = platform::CachesDir();
  if (dir.empty()) return std::string();
  return dir + "/" + name;
}

Slot* FindSlot(const char* name) {
  for (Slot& s : State().slots) {
    if (s.name[0] != '\0' && std::strncmp(s.name, name, kNameBytes) == 0) return &s;
  }
  return nullptr;
}

Slot* FreeSlot() {
  for (Slot& s : State().slots) {
    if (s.name[0] == '\0') return &s;
  }
  return nullptr;
}

// Uses open rather than fopen so that a new file gets the private mode from the start and the
// descriptor is not passed on across exec. Existing content is discarded.
FILE* OpenForWrite(const std::string& path) {
  if (path.empty()) return nullptr;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, platform::kPrivateFileMode);
  if (fd < 0) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "debug dump: cannot create %s", path.c_str());
    return nullptr;
  }
  FILE* f = ::fdopen(fd, "wb");
  // fdopen takes over the descriptor only when it succeeds, so a failure has to close it here.
  if (f == nullptr) ::close(fd);
  return f;
}

FILE* OpenForRead(const std::string& path) {
  if (path.empty()) return nullptr;
  return std::fopen(path.c_str(), "rb");
}

// Takes a new slot for `name` and opens `file_name` in it. nullptr when no
// slot is free or the file cannot be opened (the slot stays free then).
Slot* OpenSlot(const char* name, const std::string& file_name, bool write) {
  Slot* s = FreeSlot();
  if (s == nullptr) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "debug dump: all %d slots in use", kDebugDumpSlots);
    return nullptr;
  }
  // The name was checked by the caller, but the file name can be longer, since a time and an
  // extension may have been added.
  if (file_name.size() > static_cast<size_t>(kDebugDumpNameMax)) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "debug dump: file name too long");
    return nullptr;
  }
  const std::string path = PathOf(file_name.c_str());
  FILE* f = write ? OpenForWrite(path) : OpenForRead(path);
  if (f == nullptr) return nullptr;
  // Clearing the slot first also supplies the name's terminator and a zero WAV byte count.
  std::memset(s, 0, sizeof(*s));
  std::memcpy(s->name, name, strnlen(name, kDebugDumpNameMax));
  s->file = f;
  return s;
}

// The format must take exactly three ints: hour, minute and second in local time.
std::string TimeOfDay(const char* format) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::snprintf(text, sizeof(text), format, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

// Null becomes an empty string, which NameUsable then refuses.
std::string WithPrefix(const char* name) {
  if (name == nullptr) return std::string();
  return std::string(State().prefix) + name;
}

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
uint32_t Le32(const uint8_t* p) {
  // Widening each byte before the shift keeps a top byte of 128 or more out of the sign bit of an
  // int.
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The slot is keyed by `name`, not by `file_name`, so later calls and DebugDump_WriteWavHeader
// find it even when the file name carries a time.
size_t WriteWavTo(const int16_t* samples, size_t count, const char* name, const std::string& file_name) {
  if (!NameUsable(name)) return 0;
  Slot* s = FindSlot(name);
  if (s == nullptr) {
    s = OpenSlot(name, file_name, true);
    if (s == nullptr) return 0;
    // Reserves 44 zero bytes at the front, which the finished header later overwrites.
    std::fwrite(s->header, 1, kWavHeaderBytes, s->file);
    PutLe32(s->header + 40, 0);
  }
  if (s->file == nullptr || samples == nullptr) return 0;
  const size_t written = std::fwrite(samples, 2, count, s->file);
  // Counts what was really written, not what was asked for. Two full calls of 160 samples leave
  // 640 here.
  PutLe32(s->header + 40, Le32(s->header + 40) + static_cast<uint32_t>(2 * written));
  return written;
}

// Blanks the line, returns to its start and draws over it, so repeated calls animate in place. The
// bar character is two bytes, hence two columns of padding per missing step. Callers cap the level
// at kMeterWidth, because a negative width would make printf pad on the other side.
void PrintMeter(const char* label, int level) {
  std::printf("%25s%75s\r%25s", label, "", label);
  for (int i = 0; i < level; ++i) std::fputs(kBarGlyph, stdout);
  std::printf("%*s]", 2 * (kMeterWidth - level), "");
  std::fflush(stdout);
}

}  // namespace

// The first call with a name truncates the file, even when the buffer is null and nothing is
// written. Returns whole items.
size_t DebugDump_WriteByName(const void* buffer, size_t itemSize, size_t count, const char* name) {
  if (!NameUsable(name)) return 0;
  Slot* s = FindSlot(name);
  if (s == nullptr) s = OpenSlot(name, name, true);
  if (s == nullptr || s->file == nullptr || buffer == nullptr) return 0;
  return std::fwrite(buffer, itemSize, count, s->file);
}

size_t DebugDump_ReadByName(void* buffer, size_t itemSize, size_t count, const char* name) {
  if (!NameUsable(name)) return 0;
  Slot* s = FindSlot(name);
  if (s == nullptr) s = OpenSlot(name, name, false);
  if (s == nullptr || s->file == nullptr || buffer == nullptr) return 0;
  return std::fread(buffer, itemSize, count, s->file);
}

// Drops one byte and keeps the next two for each sample, which takes the upper 16 bits out of
// packed little-endian 24-bit data. A triple cut off by the end of the file is not counted.
size_t DebugDump_ReadSkippingBytes(int16_t* buffer, size_t count, const char* name) {
  if (!NameUsable(name)) return 0;
  Slot* s = FindSlot(name);
  if (s == nullptr) s = OpenSlot(name, name, false);
  if (s == nullptr || s->file == nullptr || buffer == nullptr) return 0;
  size_t read = 0;
  for (size_t i = 0; i < count; ++i) {
    uint8_t skipped;
    if (std::fread(&skipped, 1, 1, s->file) != 1) break;
    if (std::fread(&buffer[read], 2, 1, s->file) != 1) break;
    ++read;
  }
  return read;
}

void DebugDump_CloseByName(const char* name) {
  if (name == nullptr) return;
  Slot* s = FindSlot(name);
  if (s == nullptr || s->file == nullptr) return;
  std::fclose(s->file);
  // `name` may point into this very slot, as it does when DebugDump_OpenWavForRead gives up, so it
  // must not be read after this line.
  std::memset(s, 0, sizeof(*s));
}

void DebugDump_CloseAll() {
  Tables& t = State();
  for (Slot& s : t.slots) {
    if (s.file != nullptr) std::fclose(s.file);
    std::memset(&s, 0, sizeof(s));
  }
  // Dropping the remembered answers makes DebugDump_FileExists look at the disk again.
  std::memset(t.missing, 0, sizeof(t.missing));
  std::memset(t.present, 0, sizeof(t.present));
}

// A null buffer writes `count` copies of `fill` instead, which needs an item size of 2. The limit
// on `count` applies only then, as it bounds the temporary vector.
size_t DebugDump_WritePcm(const void* buffer, size_t itemSize, size_t count, const char* name, int16_t fill) {
  if (buffer == nullptr && itemSize != 2) return 0;
  if (buffer == nullptr && count > static_cast<size_t>(kDebugDumpWorkSamples)) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "debug dump: fill count %zu above %d refused", count,
                      kDebugDumpWorkSamples);
    return 0;
  }
  if (!NameUsable(name)) return 0;
  Slot* s = FindSlot(name);
  // "mic" first written at 09:05:07 goes to "mic09-05-07.pcm", while the slot stays under "mic" so
  // that later blocks join the same file.
  if (s == nullptr) s = OpenSlot(name, std::string(name) + TimeOfDay("%02d-%02d-%02d") + ".pcm", true);
  if (s == nullptr || s->file == nullptr) return 0;
  if (buffer != nullptr) return std::fwrite(buffer, itemSize, count, s->file);
  std::vector<int16_t> work(count, fill);
  return std::fwrite(work.data(), 2, count, s->file);
}

// Looks at the disk only for names in neither cache, which keeps a check per audio block cheap. An
// answer holds until DebugDump_CloseAll, so a file created after a miss is not noticed before
// then.
int DebugDump_FileExists(const char* path) {
  if (!NameUsable(path)) return 0;
  Tables& t = State();
  for (const auto& entry : t.missing) {
    if (entry[0] != '\0' && std::strncmp(entry, path, kNameBytes) == 0) return 0;
  }
  for (const auto& entry : t.present) {
    if (entry[0] != '\0' && std::strncmp(entry, path, kNameBytes) == 0) return 1;
  }
  const size_t len = strnlen(path, kDebugDumpNameMax);
  FILE* f = OpenForRead(PathOf(path));
  // Copies without a terminator: entries are zeroed and one byte longer than the longest name.
  auto remember = [&](char (*cache)[kNameBytes]) {
    for (int i = 0; i < kDebugDumpSlots; ++i) {
      if (cache[i][0] == '\0') {
        std::memcpy(cache[i], path, len);
        return true;
      }
    }
    return false;
  };
  if (f == nullptr) {
    remember(t.missing);
    return 0;
  }
  std::fclose(f);
  return remember(t.present) ? 1 : 0;
}

int DebugDump_FileExistsWithPrefix(const char* name) { return DebugDump_FileExists(WithPrefix(name).c_str()); }

// A file named prefix plus name acts as the switch for the dump. The dump itself gets a time and
// ".pcm" added, so it does not overwrite the switch. A nonzero `force` skips the check, and
// kDebugDumpNotEnabled tells "switched off" apart from a write of 0 items.
int DebugDump_WritePcmIfEnabled(const void* buffer, size_t itemSize, size_t count, const char* name, int16_t fill,
                                int force) {
  const std::string full = WithPrefix(name);
  if (force == 0 && DebugDump_FileExists(full.c_str()) == 0) return kDebugDumpNotEnabled;
  return static_cast<int>(DebugDump_WritePcm(buffer, itemSize, count, full.c_str(), fill));
}

size_t DebugDump_WritePcmWithPrefix(const void* buffer, size_t itemSize, size_t count, const char* name,
                                    int16_t fill) {
  return DebugDump_WritePcm(buffer, itemSize, count, WithPrefix(name).c_str(), fill);
}

size_t DebugDump_ReadWithPrefix(void* buffer, size_t itemSize, size_t count, const char* name) {
  return DebugDump_ReadByName(buffer, itemSize, count, WithPrefix(name).c_str());
}

// Returns 0 with the file positioned on the first data byte, 1 when no slot is free, and 2 for a
// bad name or file. The format outputs are filled in before the header is checked, so they count
// only when 0 is returned.
int DebugDump_OpenWavForRead(int* channels, int* sampleRate, int* bits, const char* name) {
  if (FreeSlot() == nullptr) return 1;
  if (!NameUsable(name)) return 2;
  Slot* s = OpenSlot(name, name, false);
  if (s == nullptr) return 2;
  // Logs before closing, because the close wipes s->name.
  auto refuse = [s](const char* why) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "debug dump: %s: %s", s->name, why);
    DebugDump_CloseByName(s->name);
    return 2;
  };
  std::fseek(s->file, 0, SEEK_END);
  const long file_size = std::ftell(s->file);
  std::fseek(s->file, 0, SEEK_SET);
  uint8_t* h = s->header;
  if (std::fread(h, 1, kWavHeaderBytes, s->file) != kWavHeaderBytes) return refuse("short header");
  if (channels != nullptr) *channels = Le16(h + 22);
  if (sampleRate != nullptr) *sampleRate = static_cast<int>(Le32(h + 24));
  if (bits != nullptr) *bits = Le16(h + 34);
  const int format = Le16(h + 20);
  if (std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVEfmt ", 8) != 0) return refuse("not a WAV file");
  if (format != 1 && format != 65534) return refuse("format tag not PCM");
  // Unsigned: two 16-bit fields multiplied overflow an int.
  if (uint32_t{Le16(h + 22)} * Le16(h + 34) / 8 != Le16(h + 32)) return refuse("block size does not match");
  const uint32_t fmt_size = Le32(h + 16);
  // The chunk after the format chunk starts right behind it.
  long pos = 20 + static_cast<long>(fmt_size);
  if (fmt_size < 16 || fmt_size > static_cast<uint32_t>(kDebugDumpWorkBytes) || pos + 8 > file_size) {
    return refuse("format chunk size out of range");
  }
  // The data chunk may come first or behind one other chunk, but no later.
  for (int attempt = 0; attempt < 2; ++attempt) {
    uint8_t chunk[8];
    if (std::fseek(s->file, pos, SEEK_SET) != 0 || std::fread(chunk, 1, 8, s->file) != 8) {
      return refuse("chunk header past the end of the file");
    }
    const uint32_t size = Le32(chunk + 4);
    if (std::memcmp(chunk, "data", 4) == 0) {
      // Cannot go below zero, since the 8 header bytes at `pos` were just read. A stated size
      // larger than the rest of the file is cut to what is there.
      const uint32_t room = static_cast<uint32_t>(file_size - (pos + 8));
      // Stores the chunk at its plain 44-byte position, so header + 40 holds the data size
      // whatever was skipped.
      PutLe32(h + 36, Le32(chunk));
      PutLe32(h + 40, size < room ? size : room);
      return 0;
    }
    if (size > static_cast<uint32_t>(kDebugDumpWorkBytes) || pos + 8 + static_cast<long>(size) > file_size) {
      return refuse("chunk size past the end of the file");
    }
    // RIFF chunks are padded to even length: a size of 5 moves on by 8 + 5 + 1 = 14 bytes.
    pos += 8 + static_cast<long>(size) + (size & 1);
  }
  return refuse("no data chunk");
}

size_t DebugDump_WriteWav(const int16_t* samples, size_t count, const char* name) {
  return WriteWavTo(samples, count, name, name == nullptr ? std::string() : std::string(name));
}

// The time goes in front of the file name only, so the header call still takes the bare `name`.
size_t DebugDump_WriteWavTimestamped(const int16_t* samples, size_t count, const char* name) {
  if (name == nullptr) return 0;
  return WriteWavTo(samples, count, name, TimeOfDay("%02d-%02d-%02d-") + name);
}

// Finishes a dump: fills in the header from the counted bytes, writes it over the blank one, then
// closes the file and frees the slot. Without an open slot of that name it does nothing.
void DebugDump_WriteWavHeader(int channels, int sampleRate, const char* name) {
  if (name == nullptr) return;
  Slot* s = FindSlot(name);
  if (s == nullptr || s->file == nullptr) return;
  uint8_t* h = s->header;
  const uint32_t data_bytes = Le32(h + 40);
  std::memcpy(h, "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes, so it is the data plus 44 - 8 = 36.
  PutLe32(h + 4, data_bytes + 36);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  PutLe32(h + 16, 16);
  PutLe16(h + 20, 1);
  PutLe16(h + 22, static_cast<uint16_t>(channels));
  PutLe32(h + 24, static_cast<uint32_t>(sampleRate));
  // Samples are 16-bit: 16000 Hz in stereo gives 64000 bytes per second.
  PutLe32(h + 28, static_cast<uint32_t>(sampleRate * channels * 2));
  PutLe16(h + 32, static_cast<uint16_t>(channels * 2));
  PutLe16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  std::rewind(s->file);
  std::fwrite(h, 1, kWavHeaderBytes, s->file);
  std::fclose(s->file);
  std::memset(s, 0, sizeof(*s));
}

// Takes every second value, which is the first channel of an interleaved pair. Negating in int
// lets -32768 count as 32768.
int DebugDump_PeakOfEven(const int16_t* samples, int count) {
  int peak = 0;
  for (int i = 0; i < count; i += 2) {
    const int v = samples[i] < 0 ? -samples[i] : samples[i];
    if (v > peak) peak = v;
  }
  return peak;
}

// With no samples the minimum stays 32767 and the maximum -32768, an inverted range that
// DebugDump_ScopeMinMax draws without a bar.
void DebugDump_MinMaxOfEven(const int16_t* samples, int count, int* minimum, int* maximum) {
  int lo = 32767;
  int hi = -32768;
  for (int i = 0; i < count; i += 2) {
    if (samples[i] < lo) lo = samples[i];
    if (samples[i] > hi) hi = samples[i];
  }
  *minimum = lo;
  *maximum = hi;
}

int DebugDump_PrintLevelMeter(const char* label, const int16_t* samples, int count) {
  // The divisor is 32767 / 30, so a peak of 16384 gives level 15.
  int level = static_cast<int>(DebugDump_PeakOfEven(samples, count) / 1092.2333);
  if (level > kMeterWidth) level = kMeterWidth;
  PrintMeter(label, level);
  return level;
}

// Maps -32 dB to 1 and 0 dB to 30. The negated comparison also sends NaN to 0.
int DebugDump_DbToMeterLevel(double db) {
  if (!(db >= -32.0)) return 0;
  return static_cast<int>(db * 0.90625 + 30.0);
}

int DebugDump_PrintDbMeter(const char* label, const int16_t* samples, int count) {
  // Silence gives minus infinity, which becomes level 0. A peak of 16384 is about -6 dB and gives
  // level 24.
  const double db = 20.0 * std::log10(DebugDump_PeakOfEven(samples, count) / 32768.0);
  int level = DebugDump_DbToMeterLevel(db);
  if (level > kMeterWidth) level = kMeterWidth;
  PrintMeter(label, level);
  return level;
}

// The canvas needs width * height bytes. Each row ends in a newline that counts toward the width,
// and the last one becomes the terminator so that the whole canvas prints as one string.
int DebugDump_InitCanvas(char* canvas, int width, int height) {
  if (canvas == nullptr || width < 1 || height < 1) return 0;
  for (int row = 0; row < height; ++row) {
    char* line = canvas + row * width;
    std::memset(line, ' ', width - 1);
    line[width - 1] = '\n';
  }
  canvas[width * height - 1] = '\0';
  return width * height;
}

// Scrolls the picture left by one column and draws the new range on the right. With height 10 a
// row covers 6553.5 units, so a range of -10000 to 10000 fills rows 3 to 5. The canvas must come
// from DebugDump_InitCanvas with the same size.
void DebugDump_ScopeMinMax(char* canvas, int maximum, int minimum, int width, int height) {
  if (canvas == nullptr || width < 2 || height < 1) return;
  const float scale = 65535.0f / height;
  const int top = static_cast<int>((32767 - maximum) / scale);
  const int bottom = static_cast<int>((32767 - minimum) / scale);
  for (int row = 0; row < height; ++row) {
    char* line = canvas + row * width;
    // Moves width - 2 characters, which leaves the newline or terminator in the last column alone.
    std::memmove(line, line + 1, width - 2);
    char c = ' ';
    if (row >= top && row < bottom) {
      c = '|';
    } else if (row == 0 || row == height - 1) {
      c = '-';
    }
    line[width - 2] = c;
  }
  std::printf("%s", canvas);
  std::fflush(stdout);
}

void DebugDump_ScopeSamples(char* canvas, const int16_t* samples, int count, int width, int height) {
  int lo = 0;
  int hi = 0;
  DebugDump_MinMaxOfEven(samples, count, &lo, &hi);
  DebugDump_ScopeMinMax(canvas, hi, lo, width, height);
}

void DebugDump_TokenizeTest() {
  const char text[] = "111 222 333";
  std::string token;
  for (const char* p = text;; ++p) {
    // The terminator is handled like a space, so the last token is printed before the loop ends.
    if (*p == ' ' || *p == '\0') {
      if (!token.empty()) std::printf("%s\n", token.c_str());
      token.clear();
      if (*p == '\0') break;
    } else {
      token += *p;
    }
  }
  std::fflush(stdout);
}

// Position 1 is the most significant bit and 32 the least.
int DebugDump_GetBit(uint32_t word, int position) {
  if (position < 1 || position > 32) return 0;
  return static_cast<int>((word >> (32 - position)) & 1u);
}

void DebugDump_SetBit(uint32_t* word, int position, int value) {
  if (word == nullptr || position < 1 || position > 32 || (value != 0 && value != 1)) return;
  const uint32_t mask = 1u << (32 - position);
  *word = value != 0 ? (*word | mask) : (*word & ~mask);
}

// Keeps the upper two bytes of each little-endian triple: 56 34 12 in hex becomes 0x1234. One or
// two trailing bytes are dropped.
int DebugDump_Unpack24To16(int16_t* out, int* outCount, const uint8_t* bytes, int byteCount) {
  const int n = byteCount > 0 ? byteCount / 3 : 0;
  for (int i = 0; i < n; ++i) {
    out[i] = static_cast<int16_t>(static_cast<uint16_t>(bytes[3 * i + 1] | bytes[3 * i + 2] << 8));
  }
  if (outCount != nullptr) *outCount = n;
  return n;
}

// Solves for the prediction error filter with a[0] = 1, one order at a time. `r` and `a` both need
// p + 1 entries. For p = 1 and r = {1, 0.5}, a[1] is -0.5 and the error 0.75. A zero, negative or
// NaN r[0] is refused, since it is divided by.
int DebugDump_LevinsonDurbin(const double* r, int p, double* a, double* error) {
  if (p < 1 || !(r[0] > 0.0)) return -1;
  std::vector<double> prev(p + 1, 0.0);
  a[0] = 1.0;
  double k = -r[1] / r[0];
  a[1] = k;
  double err = (1.0 - k * k) * r[0];
  for (int i = 2; i <= p; ++i) {
    double acc = r[i];
    for (int j = 1; j < i; ++j) acc += a[j] * r[i - j];
    // An error of zero means the signal is already fully predicted, so further coefficients become
    // 0 instead of dividing by it.
    k = err != 0.0 ? -acc / err : 0.0;
    // Each new coefficient mixes two old ones, a[j] and a[i - j], so the old set has to be kept
    // while `a` is overwritten.
    for (int j = 1; j < i; ++j) prev[j] = a[j];
    for (int j = 1; j < i; ++j) a[j] = prev[j] + k * prev[i - j];
    a[i] = k;
    err *= (1.0 - k * k);
  }
  if (error != nullptr) *error = err;
  return 0;
}

int DebugDump_LpcAnalysis(const float* signal, int length, int order, double* a, double* error) {
  if (signal == nullptr || order < 1 || length <= order) return -1;
  std::vector<double> r(order + 1, 0.0);
  for (int k = 0; k <= order; ++k) {
    double sum = 0.0;
    for (int i = 0; i + k < length; ++i) sum += static_cast<double>(signal[i]) * signal[i + k];
    r[k] = sum;
  }
  // Raising lag 0 by 0.01 % acts like a faint noise floor and keeps the recursion stable for
  // nearly predictable signals.
  r[0] *= 1.0001;
  for (int k = 1; k <= order; ++k) {
    // Fades longer lags with a Gaussian, which smooths the spectrum: lag 10 is scaled by about
    // 0.973.
    const double x = k * 376.8 / 16000.0;
    r[k] *= std::exp(-0.5 * x * x);
  }
  // An all-zero signal has r[0] = 0 and comes back as -1 from here.
  return DebugDump_LevinsonDurbin(r.data(), order, a, error);
}

}  // namespace zomirel
