// SHA-256 (FIPS 180-4), for fingerprints that another local client must not
// be able to match by accident or on purpose.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::base {

using SHA256Digest = std::array<std::uint8_t, 32>;

class SHA256 {
 public:
  SHA256();
  SHA256& Update(std::string_view data);
  // The digest of everything given; the object is spent.
  SHA256Digest Finish();

 private:
  void block(const std::uint8_t* p);

  std::array<std::uint32_t, 8> h_;
  std::array<std::uint8_t, 64> buf_{};
  std::size_t used_ = 0;
  std::uint64_t bytes_ = 0;
};

SHA256Digest SHA256Of(std::string_view data);
// Lower-case hexadecimal.
std::string HexOf(const SHA256Digest& d);

}  // namespace quorvane::base
