#include "base/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "base/error.h"

namespace quorvane::base {
namespace {

struct Shape {
  virtual ~Shape() = default;
  virtual int sides() const = 0;
};
struct Square : Shape {
  int sides() const override { return 4; }
};

Result<std::unique_ptr<Square>> MakeSquare(bool ok) {
  if (!ok) return Fail("no square");
  return std::make_unique<Square>();
}

// The two sides of a Result, the conversions the code relies on, and a read
// of the side it does not hold, which must be an exception a handler's
// recovery can answer, never undefined data.
TEST(ResultTest, HoldsOneSideAndRefusesTheOther) {
  Result<std::string> value = std::string("text");
  Result<std::string> failed = Fail("broken");
  Result<std::string> empty;

  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, "text");
  EXPECT_EQ(value->size(), 4u);
  EXPECT_EQ(value.value_or("other"), "text");
  EXPECT_THROW((void)value.error(), BadExpectedAccess);

  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "broken");
  EXPECT_EQ(failed.value_or("other"), "other");
  EXPECT_THROW((void)failed.value(), BadExpectedAccess);
  EXPECT_THROW((void)*failed, BadExpectedAccess);
  EXPECT_THROW((void)failed->size(), BadExpectedAccess);

  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "") << "a default Result holds a default value";

  // Moved out, the value is the caller's.
  std::string taken = *std::move(value);
  EXPECT_EQ(taken, "text");
}

TEST(ResultTest, ConvertsBetweenValueTypesKeepingEitherSide) {
  Result<std::unique_ptr<Shape>> shape = MakeSquare(true);
  ASSERT_TRUE(shape);
  EXPECT_EQ((*shape)->sides(), 4);

  Result<std::unique_ptr<Shape>> none = MakeSquare(false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no square");

  // An error kind survives the trip through Fail.
  Result<int> cancelled = Fail(Error::New("context canceled", ErrorKind::Canceled));
  EXPECT_TRUE(cancelled.error().Is(ErrorKind::Canceled));
}

}  // namespace
}  // namespace quorvane::base
