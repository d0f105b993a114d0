/*
 * Follows output from the choice of its form, through the translation of code page 437, to the
 * bytes that reach a file. WindowsOutput gathers characters and writes them when flushed, at a
 * line end if asked to, or when it is destroyed, so the tests close the channel's scope before
 * they read the whole file. An invalid handle stands in for a full or broken target, first on the
 * channel itself and then through WindowsServices up to the exit status.
 */
#include "platform/windows/windows_console.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/windows/windows_services.h"
#include "windows_test_support.h"

namespace kestan {
namespace {

using testing::environmentOf;
using testing::OutputFile;
using testing::TempFolder;

// A recognised charset decides whatever the output is, in either case of letters and with or
// without the hyphen in "UTF-8". An unknown one such as "latin1" counts as not set, and then only
// the console flag decides.
TEST(OutputForm, AConsoleGetsCharactersAndRedirectedOutputTheBytes) {
  struct Case {
    const char* charset;  // nullptr: not set
    bool console;
    OutputForm form;
  };
  const Case cases[] = {
      {nullptr, true, OutputForm::Console},    {nullptr, false, OutputForm::RawBytes},
      {"utf8", false, OutputForm::Utf8},       {"UTF-8", true, OutputForm::Utf8},
      {"Cp437", true, OutputForm::RawBytes},   {"latin1", true, OutputForm::Console},
      {"latin1", false, OutputForm::RawBytes},
  };
  for (const Case& c : cases) {
    EnvironmentLookup environment =
        c.charset == nullptr ? environmentOf({}) : environmentOf({{"KESTANCHARSET", c.charset}});
    EXPECT_EQ(chooseOutputForm(environment, c.console), c.form)
        << (c.charset ? c.charset : "unset") << " " << c.console;
  }
  // A null lookup is accepted and acts like an unset variable.
  EXPECT_EQ(chooseOutputForm(nullptr, true), OutputForm::Console);
}

// Control bytes stay control characters and do not turn into the pictures the code page has for
// them, so line ends and form feeds keep working.
TEST(OutputForm, CodePage437BytesBecomeTheirCharacters) {
  struct Case {
    unsigned char byte;
    char16_t character;
  };
  const Case cases[] = {
      {0xB3, 0x2502}, {0xC3, 0x251C}, {0xC0, 0x2514}, {0xDA, 0x250C}, {0xC4, 0x2500},
      {0x80, 0x00C7}, {0xE1, 0x00DF}, {0xFF, 0x00A0}, {'A', 'A'},     {'\n', '\n'},
      {'\f', '\f'},   {'\r', '\r'},   {0x00, 0x0000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<unsigned>(cp437ToUtf16(c.byte)), static_cast<unsigned>(c.character))
        << std::hex << static_cast<unsigned>(c.byte);
  }
}

TEST(WindowsOutput, RedirectedOutputKeepsEveryByteInOrder) {
  TempFolder folder;
  OutputFile output(folder);
  std::string expected;
  {
    WindowsOutput channel(output.handle(), OutputForm::RawBytes, false);
    // More than the buffer holds, every byte value included.
    for (int i = 0; i < 300000; ++i) {
      // 7 and 256 share no factor, so any 256 steps in a row produce each byte value once.
      char c = static_cast<char>(i * 7 % 256);
      channel.put(c);
      expected += c;
    }
  }
  // Read only after the channel is gone, because its destructor writes out what is still buffered.
  EXPECT_EQ(output.contents(), expected);
}

TEST(WindowsOutput, Utf8FormConvertsOnlyTheHighHalf) {
  TempFolder folder;
  OutputFile output(folder);
  {
    WindowsOutput channel(output.handle(), OutputForm::Utf8, true);
    // 0x1A follows the line end and so stays in the buffer until the scope closes, which is why
    // the second check has one byte more.
    for (char c : std::string("\xC3\xC4 A\r\n\x1A")) channel.put(c);
    // A line end writes out at once when asked to.
    EXPECT_EQ(output.contents(), "\u251C\u2500 A\r\n");
  }
  EXPECT_EQ(output.contents(), "\u251C\u2500 A\r\n\x1A");
}

// The many characters and the line end give several occasions to write, but only the first failure
// may reach the callback. Later characters are dropped quietly, while flush goes on returning
// false.
TEST(WindowsOutput, AFailingWriteIsToldOnceAndNothingMoreIsWritten) {
  for (OutputForm form : {OutputForm::RawBytes, OutputForm::Console, OutputForm::Utf8}) {
    SCOPED_TRACE(static_cast<int>(form));
    WindowsOutput channel(INVALID_HANDLE_VALUE, form, true);
    int failures = 0;
    int error = 0;
    channel.onFailure([&](int code) {
      ++failures;
      error = code;
    });
    for (int i = 0; i < 200000; ++i) channel.put('x');
    channel.put('\n');
    channel.put('\xC4');
    EXPECT_FALSE(channel.flush());
    EXPECT_TRUE(channel.failed());
    EXPECT_EQ(failures, 1);
    EXPECT_NE(error, 0);
  }
}

TEST(WindowsOutputDeathTest, AFailedWriteEndsTheRunWithStatus99AndItsCause) {
  auto run = [] {
    WindowsOptions options;
    options.environment = testing::environmentOf({});
    options.useMachineDrives = false;
    options.readConsoleKeys = false;
    options.outputHandle = INVALID_HANDLE_VALUE;
    std::string error;
    auto dos = WindowsServices::create(std::move(options), error);
    dos->writeLine("RD C:\\TEMP");
    dos->flushOutput();
    // Asks for status 0, so the expected 99 shows that the failed write decides how the run ends.
    dos->exitProgram(0);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(99), "kestan: cannot write the output: ");
}

}  // namespace
}  // namespace kestan
