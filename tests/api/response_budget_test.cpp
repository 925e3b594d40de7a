// The response memory budget: what fits, what does not, and that every way a
// reservation ends gives its bytes back.

#include "api/response_budget.h"

#include <vector>

#include <gtest/gtest.h>

namespace auralith {
namespace {

TEST(ResponseBudget, ReservationsFitUpToTheLimitAndComeBack) {
  auto budget = std::make_shared<ResponseBudget>(100);
  auto a = ResponseBudget::try_reserve(budget, 60);
  ASSERT_TRUE(a);
  EXPECT_FALSE(ResponseBudget::try_reserve(budget, 41));
  auto b = ResponseBudget::try_reserve(budget, 40);
  ASSERT_TRUE(b);
  EXPECT_EQ(budget->in_use(), 100u);
  EXPECT_FALSE(ResponseBudget::try_reserve(budget, 1));
  EXPECT_TRUE(ResponseBudget::try_reserve(budget, 0));

  a.reset();
  EXPECT_EQ(budget->in_use(), 40u);
  ResponseBudget::Reservation moved = std::move(*b);
  b.reset();  // the moved-from one gives nothing back
  EXPECT_EQ(budget->in_use(), 40u);
  moved = std::move(*ResponseBudget::try_reserve(budget, 10));  // replaces: 40 back, 10 held
  EXPECT_EQ(budget->in_use(), 10u);
}

TEST(ResponseBudget, OversizedAndOverflowingRequestsAreRefused) {
  auto budget = std::make_shared<ResponseBudget>(100);
  EXPECT_FALSE(ResponseBudget::try_reserve(budget, 101));
  auto held = ResponseBudget::try_reserve(budget, 50);
  EXPECT_FALSE(ResponseBudget::try_reserve(budget, UINT64_MAX));
  EXPECT_EQ(budget->in_use(), 50u);
}

// A reservation may outlive every other owner of the budget (a response torn
// down after its server): it still gives back into a live budget.
TEST(ResponseBudget, AReservationKeepsItsBudgetAlive) {
  std::vector<ResponseBudget::Reservation> held;
  std::weak_ptr<ResponseBudget> watch;
  {
    auto budget = std::make_shared<ResponseBudget>(10);
    watch = budget;
    held.push_back(std::move(*ResponseBudget::try_reserve(budget, 5)));
  }
  EXPECT_FALSE(watch.expired());
  held.clear();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace auralith
