// An image source that goes wrong at a chosen byte, for the damage tests of every image kind:
// a read that covers the byte comes up short there (the bytes before it are read) or fails
// whole, as an unreadable sector would. Reads that end before the byte or start after it pass
// through to the source wrapped, so that one place of an image can be made to fail alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "platform/image/image_source.h"

namespace kestan::testing {

class FaultySource final : public image::FileSource {
 public:
  enum class Fault {
    ShortRead,  // a read that covers faultAt gives the bytes before it
    Failure,    // a read that covers faultAt gives nothing at all
  };

  FaultySource(std::shared_ptr<const image::ImageSource> inner, std::uint64_t faultAt,
               Fault fault = Fault::ShortRead)
      : FileSource(inner->size()), inner_(std::move(inner)), faultAt_(faultAt), fault_(fault) {}

  // Calls of readAt that covered the faulty byte so far.
  std::uint64_t faultsMet() const { return faultsMet_.load(); }

 private:
  std::size_t readAt(std::uint64_t offset, std::size_t count, std::uint8_t* out) const override {
    if (offset + count <= faultAt_ || offset > faultAt_) {
      return inner_->readInto(offset, count, out);
    }
    ++faultsMet_;
    if (fault_ == Fault::Failure) return 0;
    return inner_->readInto(offset, static_cast<std::size_t>(faultAt_ - offset), out);
  }

  std::shared_ptr<const image::ImageSource> inner_;
  std::uint64_t faultAt_;
  Fault fault_;
  mutable std::atomic<std::uint64_t> faultsMet_{0};  // atomic: reads may come from helpers
};

}  // namespace kestan::testing
