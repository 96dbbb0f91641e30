// SHA-256 against known digests, whole and fed in pieces that cross its
// blocks, at the lengths where the padding takes one block or two.
#include "base/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::base {
namespace {

TEST(SHA256Test, KnownDigestsWholeAndInPieces) {
  struct Case {
    std::string input;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(55, 'x'), "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072"},
      {std::string(56, 'x'), "04c26261370ee7541549d16dee320c723e3fd14671e66a099afe0a377c16888e"},
      {std::string(63, 'x'), "75220b47218278e656f2013bb8f0c455a25eaf01e86c64924e9d48d89776d6f2"},
      {std::string(64, 'x'), "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c"},
      {std::string(65, 'x'), "9537c5fdf120482f7d58d25e9ed583f52c02b4e304ea814db1633ad565aed7e9"},
      {std::string(119, 'x'), "000b48d4edf0fa7bee3c6236ecd2785baa5db4eeb8bb54341b029e0d9fa5fb0c"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.size());
    EXPECT_EQ(HexOf(SHA256Of(c.input)), c.hex);
    for (const std::size_t step : {1u, 37u}) {
      if (step == 1 && c.input.size() > 1000) continue;
      SHA256 pieces;
      for (std::size_t at = 0; at < c.input.size(); at += step) {
        pieces.Update(std::string_view(c.input).substr(at, step));
      }
      EXPECT_EQ(HexOf(pieces.Finish()), c.hex) << "in pieces of " << step;
    }
  }
}

}  // namespace
}  // namespace quorvane::base
