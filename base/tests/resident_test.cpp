// Start-up memory given back in this very process: its code pages go, and
// what it wrote into its own mappings (relocated tables) stays.
#include "base/resident.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace {

struct Shape {
  virtual ~Shape() = default;
  virtual std::string name() const = 0;
};
struct Square : Shape {
  std::string name() const override { return "square"; }
};

TEST(ReleaseStartUpMemory, CodeGoesAndWrittenPagesStay) {
  std::unique_ptr<Shape> shape = std::make_unique<Square>();
  std::function<int(int)> twice = [](int v) { return 2 * v; };
  ASSERT_EQ(shape->name(), "square");
  EXPECT_GT(base::release_start_up_memory(), 0u);
  // Virtual calls go through tables the loader relocated in place, exceptions
  // through unwind tables, literals through read-only data: all still right.
  EXPECT_EQ(shape->name(), "square");
  EXPECT_EQ(twice(21), 42);
  EXPECT_THROW(throw std::runtime_error("still unwinds"), std::runtime_error);
  // Again at once: what came back is given back again.
  EXPECT_GT(base::release_start_up_memory(), 0u);
  EXPECT_EQ(shape->name(), "square");
}

}  // namespace
