// Helpers for the Windows backend tests: a temporary folder tree made through the Win32 calls
// and removed after the test, searches over the services, and the services over a tree.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/windows/windows_services.h"

namespace kestan::testing {

// A FILETIME value of a calendar time in UTC.
inline std::uint64_t fileTimeOf(int year, int month, int day, int hour = 12, int minute = 0) {
  // Fields not set below stay zero, so the time falls on the exact minute. SystemTimeToFileTime
  // reads the fields as UTC and ignores the day of the week.
  SYSTEMTIME universal{};
  universal.wYear = static_cast<WORD>(year);
  universal.wMonth = static_cast<WORD>(month);
  universal.wDay = static_cast<WORD>(day);
  universal.wHour = static_cast<WORD>(hour);
  universal.wMinute = static_cast<WORD>(minute);
  FILETIME value{};
  if (!SystemTimeToFileTime(&universal, &value)) throw std::runtime_error("SystemTimeToFileTime");
  // The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
  return (static_cast<std::uint64_t>(value.dwHighDateTime) << 32) | value.dwLowDateTime;
}

// Owns one new folder and removes it with its contents on destruction. root_ ends in a backslash,
// so relative names are simply appended; handles to files inside must be closed before the object
// goes.
class TempFolder {
 public:
  TempFolder() {
    char base[MAX_PATH];
    DWORD length = GetTempPathA(sizeof base, base);
    // GetTempPathA returns 0 on failure and the size it needs when the buffer is too small, so
    // both ends are checked.
    if (length == 0 || length >= sizeof base) throw std::runtime_error("GetTempPathA");
    // Shared by the TempFolder objects of the process, so two alive at once get different names;
    // the process id keeps test processes running side by side apart.
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string candidate = std::string(base) + "kw" + std::to_string(GetCurrentProcessId()) +
                              "_" + std::to_string(++counter) + "\\";
      // Creation fails if the name exists, so success means the folder is new and the destructor
      // will not delete a folder that was already there. A taken name moves on to the next number.
      if (CreateDirectoryA(candidate.c_str(), nullptr)) {
        root_ = candidate;
        return;
      }
    }
    throw std::runtime_error("no temporary folder");
  }
  ~TempFolder() { removeTree(root_); }
  // A copy would make two destructors remove the same tree.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // The folder's Windows path, ending in a backslash.
  const std::string& root() const { return root_; }
  std::string path(const std::string& relative) const { return root_ + relative; }

  void directory(const std::string& relative, DWORD attributes = 0) {
    // CreateDirectoryA makes only the last component, so parents must be created first: "sub"
    // before "sub\inner".
    if (!CreateDirectoryA(path(relative).c_str(), nullptr)) {
      throw std::runtime_error("CreateDirectoryA " + relative);
    }
    if (attributes != 0) SetFileAttributesA(path(relative).c_str(), attributes);
  }
  // A file of size bytes (sparse where the file system allows), last written at lastWrite
  // (0: now), with exactly the attributes given.
  void file(const std::string& relative, std::int64_t size,
            DWORD attributes = FILE_ATTRIBUTE_ARCHIVE, std::uint64_t lastWrite = 0) {
    // CREATE_NEW makes a repeated name throw instead of replacing the earlier file.
    HANDLE handle = CreateFileA(path(relative).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) throw std::runtime_error("CreateFileA " + relative);
    LARGE_INTEGER end;
    end.QuadPart = size;
    // Moving the pointer and setting the end there gives the file its size without writing data;
    // size 0 works too.
    bool sized = SetFilePointerEx(handle, end, nullptr, FILE_BEGIN) && SetEndOfFile(handle);
    // Set after the resize, which would otherwise count as a newer write.
    if (lastWrite != 0) {
      FILETIME time;
      time.dwLowDateTime = static_cast<DWORD>(lastWrite);
      time.dwHighDateTime = static_cast<DWORD>(lastWrite >> 32);
      SetFileTime(handle, nullptr, nullptr, &time);
    }
    // Closed before any throw, since the handle shares nothing and would keep the destructor from
    // deleting the file.
    CloseHandle(handle);
    if (!sized) throw std::runtime_error("SetEndOfFile " + relative);
    // FILE_ATTRIBUTE_NORMAL stands for having no other attribute, so 0 is translated to it. The
    // call replaces whatever attributes creation gave the file.
    if (!SetFileAttributesA(path(relative).c_str(),
                            attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes)) {
      throw std::runtime_error("SetFileAttributesA " + relative);
    }
  }
  void bytes(const std::string& relative, const std::vector<std::uint8_t>& content) {
    // Unlike file(), this replaces an existing file of the same name.
    HANDLE handle = CreateFileA(path(relative).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) throw std::runtime_error("CreateFileA " + relative);
    DWORD written = 0;
    // Empty content skips the write; written stays 0 and still matches the size below.
    bool ok = content.empty() || WriteFile(handle, content.data(),
                                           static_cast<DWORD>(content.size()), &written, nullptr);
    CloseHandle(handle);
    if (!ok || written != content.size()) throw std::runtime_error("WriteFile " + relative);
  }

 private:
  // The folder name must end in a backslash, because the search pattern and the child names are
  // appended to it directly.
  static void removeTree(const std::string& folder) {
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((folder + "*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        std::string name = found.cFileName;
        // Entering "." or ".." would take the removal back into this folder or out to its parent.
        // In this loop, continue still runs FindNextFileA.
        if (name == "." || name == "..") continue;
        std::string child = folder + name;
        // Read-only entries cannot be deleted, so the attributes are cleared first.
        SetFileAttributesA(child.c_str(), FILE_ATTRIBUTE_NORMAL);
        bool link = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
          // A directory link is removed without being entered, so the contents of its target stay.
          // A plain directory is removed by the recursion itself, which leaves the call below to
          // matter for links.
          if (!link) removeTree(child + "\\");
          RemoveDirectoryA(child.c_str());
        } else {
          DeleteFileA(child.c_str());
        }
      } while (FindNextFileA(search, &found));
      // An open search handle can hold the folder in use, so it is closed before the folder is
      // removed.
      FindClose(search);
    }
    SetFileAttributesA(folder.c_str(), FILE_ATTRIBUTE_NORMAL);
    RemoveDirectoryA(folder.c_str());
  }

  std::string root_;
};

// A file the tests write output to and read back.
class OutputFile {
 public:
  explicit OutputFile(const TempFolder& folder) : path_(folder.path("output.bin")) {
    // Sharing for reading lets contents() open the file while this handle is still writing.
    handle_ = CreateFileA(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) throw std::runtime_error("CreateFileA output");
  }
  ~OutputFile() { close(); }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // The handle is lent: this object still closes it, so it must outlive the services that write to
  // it.
  void* handle() const { return handle_; }
  void close() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    // Resetting the handle makes a second close, such as the destructor's after an explicit one,
    // do nothing.
    handle_ = INVALID_HANDLE_VALUE;
  }
  // Everything written so far.
  std::string contents() const {
    // The reader has to share writing, because the writer's handle is usually still open and
    // Windows would otherwise refuse the open.
    HANDLE reader = CreateFileA(path_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (reader == INVALID_HANDLE_VALUE) throw std::runtime_error("CreateFileA read output");
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    // At the end of the file ReadFile succeeds with 0 bytes, which ends the loop. Appending by
    // length keeps null bytes.
    while (ReadFile(reader, buffer, sizeof buffer, &got, nullptr) && got > 0)
      text.append(buffer, got);
    CloseHandle(reader);
    return text;
  }

 private:
  std::string path_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// An environment made of a map, for WindowsOptions::environment.
inline EnvironmentLookup environmentOf(std::map<std::string, std::string> variables) {
  // Copies of the returned function share this one map, so the pointers it hands out stay valid
  // while any copy lives.
  auto shared = std::make_shared<std::map<std::string, std::string>>(std::move(variables));
  return [shared](const char* name) -> const char* {
    auto found = shared->find(name);
    // An unset variable gives null, while one set to nothing gives an empty string; the thread
    // setting is tested with both.
    return found == shared->end() ? nullptr : found->second.c_str();
  };
}

// Services with the given environment, without the machine's drives unless asked for, writing
// to output (nullptr: a file nobody reads), or a failed test.
inline std::unique_ptr<WindowsServices> windowsServices(
    std::map<std::string, std::string> variables, bool useMachineDrives = false,
    void* output = nullptr, ImageOpener openImage = nullptr) {
  WindowsOptions options;
  options.environment = environmentOf(std::move(variables));
  options.useMachineDrives = useMachineDrives;
  options.openImage = std::move(openImage);
  options.readConsoleKeys = false;
  // Without a handle from the caller, output goes to the process's standard error.
  options.outputHandle = output != nullptr ? output : GetStdHandle(STD_ERROR_HANDLE);
  std::string error;
  std::unique_ptr<WindowsServices> services = WindowsServices::create(std::move(options), error);
  // Throws with the reason in its text, so callers never receive null. Tests that expect a refusal
  // call create themselves.
  if (services == nullptr) throw std::runtime_error("create failed: " + error);
  return services;
}

struct Listed {
  std::uint8_t attributes;
  std::int64_t size;
  bool operator==(const Listed& other) const {
    return attributes == other.attributes && size == other.size;
  }
  // GoogleTest finds this by argument-dependent lookup and uses it to print values in failed
  // comparisons.
  friend void PrintTo(const Listed& listed, std::ostream* out) {
    *out << "{attributes 0x" << std::hex << static_cast<unsigned>(listed.attributes) << std::dec
         << ", size " << listed.size << "}";
  }
};

// Every entry a search for fileSpec returns, by name.
inline std::map<std::string, Listed> search(DosServices& dos, const std::string& fileSpec,
                                            std::uint8_t mask) {
  std::map<std::string, Listed> found;
  FoundEntry entry;
  // A result of 0 means that entry was filled in; anything else ends the search, so no match gives
  // an empty map.
  for (int result = dos.findFirst(fileSpec.c_str(), mask, entry); result == 0;
       result = dos.findNext(entry)) {
    // Keyed by name, so a name returned twice would keep only its last entry.
    found[entry.name] = {entry.attributes, entry.size};
  }
  return found;
}

// The names come out in the map's sorted order, not in the order the search found them, so
// expected lists must be sorted too.
inline std::vector<std::string> namesOf(const std::map<std::string, Listed>& entries) {
  std::vector<std::string> names;
  for (const auto& [name, listed] : entries) names.push_back(name);
  return names;
}

}  // namespace kestan::testing
