/*
 * Drives the Windows services of a DOS-style program end to end: drive mapping and path
 * resolution, environment settings, output conversion, and reading directories ahead on helper
 * threads. Tests build a real folder tree with TempFolder, map it to a letter through
 * KESTANDRIVES, and compare what the services return with literal tables or with what Win32
 * reports. Output tests write through a file handle and read the bytes back, both after a flush
 * and after the services are destroyed. The working directory belongs to the whole process, so
 * tests that change it do so through a guard that restores it before the tree is removed.
 */
#include "platform/windows/windows_services.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "platform/dos_path.h"
#include "platform/windows/windows_drive.h"
#include "windows_test_support.h"

namespace kestan {
namespace {

using testing::namesOf;
using testing::OutputFile;
using testing::search;
using testing::TempFolder;
using testing::windowsServices;

// Applies foldUpper to each character, so that a path as Windows spells it can be compared with
// the upper-case paths the services return.
std::string folded(std::string text) {
  for (char& c : text) c = foldUpper(c);
  return text;
}

// The size test leaves a root alone: "C:\" has three characters and keeps its backslash, while
// "C:\A\" becomes "C:\A".
std::string withoutTrailingBackslash(std::string path) {
  if (path.size() > 3 && path.back() == '\\') path.pop_back();
  return path;
}

// Makes directory the working directory while alive.
class WorkingDirectory {
 public:
  // The old directory is saved before the change. If the change fails, the constructor throws and
  // the destructor does not run, which is right because nothing needs restoring.
  explicit WorkingDirectory(const std::string& directory) {
    char buffer[MAX_PATH];
    GetCurrentDirectoryA(sizeof buffer, buffer);
    saved_ = buffer;
    if (!SetCurrentDirectoryA(directory.c_str())) throw std::runtime_error("SetCurrentDirectory");
  }
  // Restoring must come before the TempFolder is removed, since Windows does not delete a
  // directory that is a process's working directory. In these tests the guard is a local and the
  // tree a fixture member, so the guard goes first.
  ~WorkingDirectory() { SetCurrentDirectoryA(saved_.c_str()); }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::string saved_;
};

// Turns a null result into the text "(null)", so that one string column in a table can hold both
// resolved paths and refusals.
std::string fullPath(DosServices& dos, const std::string& fileSpec) {
  char out[pathBufferSize];
  const char* result = dos.makeFullPath(out, fileSpec.c_str(), sizeof out);
  return result == nullptr ? "(null)" : result;
}

// Each test gets a new fixture and so a fresh tree holding sub, sub\inner and a three-byte a.txt;
// entries a test adds do not reach the next one.
class MappedFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.directory("sub");
    tree.directory("sub\\inner");
    tree.file("sub\\inner\\a.txt", 3);
  }
  TempFolder tree;
};

TEST_F(MappedFolderTest, FullPathsResolveAsDosResolvesThem) {
  // K: stands for the tree's root, so the process's directory sub appears as K:\SUB. Specs without
  // a leading separator start there: "k:..\x.txt" climbs from K:\SUB to the root and gives
  // K:\X.TXT.
  WorkingDirectory inside(tree.path("sub"));
  auto dos = windowsServices({{"KESTANDRIVES", "K=" + tree.root()}});
  struct Case {
    const char* fileSpec;
    const char* full;
  };
  const Case cases[] = {
      {"K:", "K:\\SUB"},
      {"K:inner\\*.*", "K:\\SUB\\INNER\\*.*"},
      {"k:..\\x.txt", "K:\\X.TXT"},
      {"K:\\a\\.\\b\\..\\c\\", "K:\\A\\C\\"},
      {"K:/sub/inner/*.", "K:\\SUB\\INNER\\*."},  // the pattern stays as typed
      {"K:\\..\\x", "(null)"},                    // above the root
      {"Q:\\", "(null)"},                         // no drive
      {"1:\\", "(null)"},
  };
  for (const Case& c : cases) EXPECT_EQ(fullPath(*dos, c.fileSpec), c.full) << c.fileSpec;
}

TEST_F(MappedFolderTest, AFullPathOverTheDosLimitIsNull) {
  auto dos = windowsServices({{"KESTANDRIVES", "K=" + tree.root()}});
  // Three characters for "K:\" and 256 for the name make 259, or 260 with the terminating null.
  // One more N is refused.
  std::string fits = "K:\\" + std::string(256, 'N');  // 259 characters
  EXPECT_EQ(fullPath(*dos, fits), fits);
  EXPECT_EQ(fullPath(*dos, fits + "N"), "(null)");
  // The caller's buffer size is a second limit and counts the terminating null: "K:\ABCD" needs
  // exactly 8 bytes, while "K:\ABCDEFGH" needs 12 and gives null.
  char small[8];
  EXPECT_EQ(dos->makeFullPath(small, "K:\\ABCDEFGH", sizeof small), nullptr);
  EXPECT_STREQ(dos->makeFullPath(small, "K:\\ABCD", sizeof small), "K:\\ABCD");
}

TEST_F(MappedFolderTest, MachineDrivesKeepTheirOwnCurrentDirectories) {
  WorkingDirectory inside(tree.path("sub\\inner"));
  auto dos = windowsServices({}, true);
  // The expected path is built from the real folder, because the temporary folder's drive and
  // location differ between machines. Its first character is then the expected current drive.
  std::string working = folded(withoutTrailingBackslash(tree.path("sub\\inner")));
  ASSERT_EQ(dos->currentDrive(), working[0]);
  EXPECT_EQ(fullPath(*dos, ""), working);
  EXPECT_EQ(fullPath(*dos, "*.*"), working + "\\*.*");
  // A letter followed by ".." is relative to that drive's current directory, so the expected
  // parent is the working path cut before its last backslash.
  EXPECT_EQ(fullPath(*dos, std::string(1, working[0]) + ":.."),
            working.substr(0, working.rfind('\\')));
  // The machine's own searches and file status go through the same drive.
  EXPECT_EQ(namesOf(search(*dos, "*.*", 0)), (std::vector<std::string>{"A.TXT"}));
  EXPECT_EQ(dos->fileStatus("a.txt"), PathKind::File);
  // Letters the machine does not have are no drives.
  DWORD letters = GetLogicalDrives();
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    // Bit 0 of the mask is A, bit 1 is B and so on; C, for example, is tested with 1 << 2.
    bool present = (letters & (1u << (letter - 'A'))) != 0;
    EXPECT_EQ(dos->backendOf(letter) != nullptr, present) << letter;
  }
}

TEST_F(MappedFolderTest, MappingsGoOverTheMachinesLetters) {
  char windows[MAX_PATH];
  ASSERT_GT(GetWindowsDirectoryA(windows, sizeof windows), 2u);
  // The drive holding the Windows directory is a letter the machine surely has, so mapping it
  // shows that the mapping hides the real drive: its root lists just SUB.
  std::string letter(1, foldUpper(windows[0]));
  auto dos = windowsServices({{"KESTANDRIVES", letter + "=" + tree.root() + ";Y=" + tree.root() +
                                                   "sub\\;Y=" + tree.root() + "sub\\inner\\"}},
                             true);
  EXPECT_EQ(namesOf(search(*dos, letter + ":\\*.*", 0x10)), (std::vector<std::string>{"SUB"}));
  // A later entry for a letter wins; a trailing backslash does not matter.
  EXPECT_EQ(namesOf(search(*dos, "Y:\\*.*", 0x10)), (std::vector<std::string>{"A.TXT"}));
}

TEST_F(MappedFolderTest, AMappedLetterThatCannotBeUsedIsNoDrive) {
  tree.file("not an image.img", 100);
  // An opener reports failure by returning null and filling in error. Creating the services still
  // succeeds here, and only the letter is lost.
  auto opener = [](const std::string&, int, std::string& error) -> std::unique_ptr<DriveBackend> {
    error = "not a FAT image";
    return nullptr;
  };
  // Machine drives are asked for as well, so a null backend also shows that a failed mapping does
  // not fall back to the machine's own C:.
  auto dos = windowsServices({{"KESTANDRIVES", "C=" + tree.path("not an image.img")}}, true,
                             nullptr, opener);
  EXPECT_EQ(dos->backendOf('C'), nullptr);
  EXPECT_EQ(fullPath(*dos, "C:\\"), "(null)");
}

TEST_F(MappedFolderTest, MalformedMappingsAreRefusedWithOneLine) {
  // In order: no equals sign, two letters before it, a folder that does not exist, and no path at
  // all.
  const std::string cases[] = {"K" + tree.root(), "KK=" + tree.root(), "K=" + tree.path("none"),
                               "K="};
  for (const std::string& text : cases) {
    // Calls create directly, since the windowsServices helper would turn the refusal into an
    // exception and the error text could not be checked by itself.
    WindowsOptions options;
    options.environment = testing::environmentOf({{"KESTANDRIVES", text}});
    options.useMachineDrives = false;
    std::string error;
    EXPECT_EQ(WindowsServices::create(std::move(options), error), nullptr) << text;
    EXPECT_FALSE(error.empty()) << text;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

TEST(WindowsMappings, TrailingSeparatorsComeOffAllButRootsAndShares) {
  struct Case {
    const char* text;
    const char* cleaned;
  };
  const Case cases[] = {
      {"D=C:\\data\\", "D=C:\\data"},
      {"D=C:\\data\\\\/;E=C:\\", "D=C:\\data;E=C:\\"},
      {"D=sub/", "D=sub"},
      {"D=\\", "D=\\"},
      {"D=\\\\server\\share\\", "D=\\\\server\\share\\"},
      {"D=;;x", "D=;;x"},
      {"A=floppy.img@1", "A=floppy.img@1"},
  };
  for (const Case& c : cases) EXPECT_EQ(withoutTrailingSeparators(c.text), c.cleaned) << c.text;
}

TEST(WindowsServicesProcess, EnvironmentTailClockAndMemory) {
  WindowsOptions options;
  options.environment = testing::environmentOf({{"KESTANCMD", "-S"}});
  options.commandTail = "C:\\ -RT";
  options.useMachineDrives = false;
  options.readConsoleKeys = false;
  std::string error;
  auto dos = WindowsServices::create(std::move(options), error);
  ASSERT_NE(dos, nullptr);
  const char* first = dos->getEnvironment("KESTANCMD");
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first, "-S");
  // EXPECT_EQ on two char pointers compares addresses, not text, so this requires the earlier
  // pointer to be returned again.
  EXPECT_EQ(dos->getEnvironment("KESTANCMD"), first);  // the same copy every time
  EXPECT_EQ(dos->getEnvironment("NOT_SET"), nullptr);
  EXPECT_EQ(dos->commandTail(), "C:\\ -RT");
  // With readConsoleKeys off there is never a key to report, which reads as -1.
  EXPECT_EQ(dos->readKey(), -1);

  std::int64_t now = dos->currentTime();
  EXPECT_GT(now, 1600000000);  // after 2020
  // Noon UTC of 15 June 2000 falls on that day in every zone from 12 hours west to 11 east.
  LocalTime local = dos->localTime(961070400);
  // LocalTime counts years from 1900 and months from 0, so June 2000 is year 100, month 5.
  EXPECT_EQ(local.year, 100);
  EXPECT_EQ(local.month, 5);
  EXPECT_EQ(local.day, 15);
  LocalTime epoch = dos->localTime(0);
  // Second 0 is midnight UTC of 1 January 1970, which is still 31 December 1969 in zones west of
  // Greenwich.
  EXPECT_TRUE(epoch.year == 70 || epoch.year == 69);

  // A request for zero bytes must still give a block that can be released, and releasing null must
  // be accepted.
  void* block = dos->allocateBlock(0);
  EXPECT_NE(block, nullptr);
  dos->releaseBlock(block);
  dos->releaseBlock(nullptr);
}

TEST(WindowsServicesOutput, WritesGoToTheOutputInCallOrderAsRawBytes) {
  TempFolder folder;
  OutputFile output(folder);
  {
    auto dos = windowsServices({}, false, output.handle());
    EXPECT_FALSE(dos->outputIsTerminal());
    EXPECT_EQ(dos->outputForm(), OutputForm::RawBytes);
    dos->writeLine("\xDA\xC4 title");
    dos->writeChar('\xB3');
    dos->writeChar('\f');
    // The flush makes the bytes visible to contents() while the services are still alive. The
    // empty line written afterwards is checked once they are destroyed.
    dos->flushOutput();
    EXPECT_EQ(output.contents(), "\xDA\xC4 title\n\xB3\f");
    dos->writeLine("");
  }  // the rest is written out when the services go
  EXPECT_EQ(output.contents(), "\xDA\xC4 title\n\xB3\f\n");
}

TEST(WindowsServicesOutput, Utf8CanBeAskedForWhenRedirected) {
  TempFolder folder;
  OutputFile output(folder);
  {
    auto dos = windowsServices({{"KESTANCHARSET", "UTF-8"}}, false, output.handle());
    EXPECT_EQ(dos->outputForm(), OutputForm::Utf8);
    // In code page 437 the bytes C3 and C4 are line-drawing characters, so they leave as U+251C
    // and U+2500; X is ASCII and stays one byte.
    dos->writeLine("\xC3\xC4X");
  }
  EXPECT_EQ(output.contents(), "\u251C\u2500X\n");
}

// Text already in the output's character set goes out as it is, in order with the bytes that
// the channel converts itself.
TEST(WindowsServicesOutput, ConvertedTextGoesOutAsItIs) {
  struct Case {
    const char* charset;  // KESTANCHARSET, or nullptr
    DosServices::Charset shown;
    std::string converted;  // "\xB3 " in that character set
    std::string contents;
  };
  const Case cases[] = {
      {nullptr, DosServices::Charset::Cp437, "\xB3 ", "\xB3 A\xC4\n"},
      {"cp437", DosServices::Charset::Cp437, "\xB3 ", "\xB3 A\xC4\n"},
      {"utf8", DosServices::Charset::Utf8, "\u2502 ", "\u2502 A\u2500\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.charset == nullptr ? "default" : c.charset);
    TempFolder folder;
    OutputFile output(folder);
    {
      std::map<std::string, std::string> environment;
      if (c.charset != nullptr) environment["KESTANCHARSET"] = c.charset;
      auto dos = windowsServices(environment, false, output.handle());
      EXPECT_EQ(dos->outputCharset(), c.shown);
      // The three calls alternate between text that must pass untouched and text that the channel
      // converts. In the utf8 case the C4 byte becomes U+2500, but the text before it must not be
      // converted a second time.
      dos->writeConverted(c.converted.data(), c.converted.size());
      dos->writeBytes("A\xC4", 2);
      dos->writeConverted("\n", 1);
    }
    EXPECT_EQ(output.contents(), c.contents);
  }
}

TEST(WindowsThreads, KestanThreadsCountsTheWalkAndDefaultsToTheProcessors) {
  struct Case {
    const char* value;  // nullptr: unset
    unsigned processors;
    unsigned helpers;
  };
  // The setting includes the walking thread, so "8" means 7 helpers whatever the processor count.
  // Unset or empty gives one helper fewer than the processors, at most 8: 9 processors give 8, and
  // so do 64.
  const Case cases[] = {
      {nullptr, 1, 0}, {nullptr, 2, 1}, {nullptr, 9, 8}, {nullptr, 64, 8},
      {"", 4, 3},      {"1", 16, 0},    {"8", 1, 7},     {"64", 2, 63},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> variables;
    if (c.value != nullptr) variables["KESTANTHREADS"] = c.value;
    // No case expects 99, so a call that leaves helpers unwritten fails the comparison.
    unsigned helpers = 99;
    std::string error;
    EXPECT_TRUE(readThreadsSetting(testing::environmentOf(variables), c.processors, helpers, error))
        << (c.value != nullptr ? c.value : "unset");
    EXPECT_EQ(helpers, c.helpers) << (c.value != nullptr ? c.value : "unset") << " on "
                                  << c.processors;
  }
  // 0 and 65 lie just outside the range, "4x" has trailing text, and the last value does not fit
  // in 32 bits.
  for (const char* refused : {"0", "65", "4x", "-2", "99999999999"}) {
    unsigned helpers = 0;
    std::string error;
    EXPECT_FALSE(readThreadsSetting(testing::environmentOf({{"KESTANTHREADS", refused}}), 4,
                                    helpers, error));
    EXPECT_EQ(error, std::string("KESTANTHREADS=") + refused +
                         ": not a number of threads from 1 to 64 (the threads that read "
                         "directories)");
  }
  EXPECT_GE(usableProcessors(), 1u);
  // The services refuse the run with that line.
  WindowsOptions options;
  options.environment = testing::environmentOf({{"KESTANTHREADS", "0"}});
  options.useMachineDrives = false;
  std::string error;
  EXPECT_EQ(WindowsServices::create(std::move(options), error), nullptr);
  EXPECT_EQ(error.rfind("KESTANTHREADS=0: ", 0), 0u) << error;
}

// Every entry of the tree below directory, each directory searched twice as a walk searches
// it (its files, then its subdirectories to enter), so that the walk lists a directory again
// while helpers open the subdirectories its first listing named.
void walkTwice(DosServices& dos, const std::string& directory, std::vector<std::string>& lines) {
  // Mask 0x07 admits read-only, hidden and system files but no directories; 0x17 below adds
  // directories.
  for (const auto& [name, listed] : search(dos, directory + "*.*", 0x07)) {
    lines.push_back(directory + name + " " + std::to_string(listed.attributes) + " " +
                    std::to_string(listed.size));
  }
  for (const auto& [name, listed] : search(dos, directory + "*.*", 0x17)) {
    // The second search returns the files again, so they are skipped here. Following "." or ".."
    // would recurse without end.
    if ((listed.attributes & attrDirectory) == 0 || name == "." || name == "..") continue;
    lines.push_back(directory + name + "\\");
    // search has collected its whole result before the loop starts, so the nested searches cannot
    // disturb it, and the sorted map gives the lines a repeatable order.
    walkTwice(dos, directory + name + "\\", lines);
  }
}

TEST(WindowsReadAhead, HelpersReadTheTreeAsTheWalkAloneReadsIt) {
  TempFolder tree;
  tree.file("top.txt", 1);
  for (int i = 0; i < 12; ++i) {
    const std::string branch = "Branch Number " + std::to_string(i);
    tree.directory(branch);
    tree.file(branch + "\\file.txt", i);
    tree.directory(branch + "\\inner");
    tree.file(branch + "\\inner\\deep.bin", 1000 + i, FILE_ATTRIBUTE_HIDDEN);
  }
  // More entries than one helper stats alone: its chunks go to whoever is free.
  tree.directory("wide");
  for (int i = 0; i < 300; ++i) tree.file("wide\\entry " + std::to_string(i) + ".dat", i);
  std::vector<std::string> alone;
  {
    // One thread means no helpers, so this listing is the reference for the runs below.
    auto dos = windowsServices({{"KESTANDRIVES", "K=" + tree.root()}, {"KESTANTHREADS", "1"}});
    EXPECT_EQ(dos->readAheadHelpers(), 0u);
    walkTwice(*dos, "K:\\", alone);
  }
  // Guards against comparing two nearly empty listings. Each branch gives 4 lines and wide holds
  // 300 files, 348 together; top.txt and the line for wide itself make 350.
  ASSERT_GT(alone.size(), 300u + 12 * 4);
  for (const char* threads : {"2", "8", "64"}) {
    auto dos = windowsServices({{"KESTANDRIVES", "K=" + tree.root()}, {"KESTANTHREADS", threads}});
    auto* drive = dynamic_cast<WindowsDrive*>(dos->backendOf('K'));
    ASSERT_NE(drive, nullptr);
    std::vector<std::string> ahead;
    walkTwice(*dos, "K:\\", ahead);
    EXPECT_EQ(ahead, alone) << threads;
    EXPECT_EQ(drive->readAheadHelpers(), static_cast<unsigned>(std::stoi(threads)) - 1);
    // Equal listings alone would also pass if the helpers did nothing, so some of their results
    // must have been used.
    EXPECT_GT(drive->readAheadUsed(), 0u) << threads;
  }
}

TEST(WindowsReadAheadDeathTest, TheRunEndsWithItsStatusWhileHelpersRead) {
  TempFolder tree;
  for (int i = 0; i < 40; ++i) {
    tree.directory("d" + std::to_string(i));
    tree.directory("d" + std::to_string(i) + "\\e");
  }
  auto run = [&] {
    auto dos = windowsServices({{"KESTANDRIVES", "K=" + tree.root()}, {"KESTANTHREADS", "8"}});
    // This search is left open after its first entry, so the exit happens with a search unfinished
    // as well as with helpers running.
    FoundEntry entry;
    dos->findFirst("K:\\*.*", 0x17, entry);
    search(*dos, "K:\\D0\\*.*", 0x17);  // the helpers now read the rest ahead
    dos->exitProgram(7);
  };
  // The run must end with status 7 itself; a crash or another status during shutdown fails the
  // test. The empty pattern accepts whatever is printed to standard error.
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace kestan
