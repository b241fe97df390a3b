#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quorvelin::testserver {

// Scratch space for reads, left uninitialised: every read says how much it filled,
// and clearing 64 KiB per read would cost more than the read.
class ReadBuffer {
  public:
    static constexpr std::size_t SIZE = 64 * 1024;

    ReadBuffer() : bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(SIZE)) {}

    std::uint8_t* data() { return bytes_.get(); }
    std::size_t size() const { return SIZE; }

  private:
    std::unique_ptr<std::uint8_t[]> bytes_;
};

}  // namespace quorvelin::testserver
