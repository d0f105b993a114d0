// Command lines as a walk's sink: for each selected directory, children first, the -O
// template expanded for its path, one line each, never cut.
#pragma once

#include <cstddef>

#include "model/walk_sink.h"
#include "platform/dos_services.h"

namespace kestan {

class CommandLines final : public WalkSink {
 public:
  // templateText must stay valid while the sink is used.
  CommandLines(DosServices& dos, const char* templateText) : dos_(dos), template_(templateText) {}

  Style style() const override { return Style::SelectedDirectories; }
  void directoryLine(const DirectoryLine&) override {}
  void selectedDirectory(const DirectoryLine& line) override;
  void areaEnd(const AreaEnd&) override {}
  void unresolvedPath(const char* pathSpec) override;

 private:
  DosServices& dos_;
  const char* template_;
};

// The size of a buffer that holds the whole expansion of templateText for path, terminator
// included: a code of three template bytes gives at most the whole path, every other byte at
// most two characters.
std::size_t commandBufferSize(const char* templateText, const char* path);

}  // namespace kestan
