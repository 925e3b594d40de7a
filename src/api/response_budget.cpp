/*
 * Counts the bytes held by responses in one atomic total: try_reserve adds to it when the bytes
 * fit, and the Reservation it returns takes them off again when released.
 */
#include "api/response_budget.h"

namespace auralith {

uint64_t default_response_memory(uint64_t ring_bytes) {
  constexpr uint64_t kFloor = 16u << 20;
  return ring_bytes > kFloor ? ring_bytes : kFloor;
}

ResponseBudget::Reservation& ResponseBudget::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    bytes_ = other.bytes_;
    other.bytes_ = 0;
  }
  return *this;
}

void ResponseBudget::Reservation::release() {
  if (budget_ && bytes_ > 0) budget_->in_use_.fetch_sub(bytes_, std::memory_order_relaxed);
  budget_.reset();
  bytes_ = 0;
}

std::optional<ResponseBudget::Reservation> ResponseBudget::try_reserve(
    const std::shared_ptr<ResponseBudget>& budget, uint64_t bytes) {
  uint64_t used = budget->in_use_.load(std::memory_order_relaxed);
  do {
    // Written as a subtraction so that used + bytes cannot overflow. With a limit of 100 and 70 in
    // use, 40 is refused because 70 > 60. The first test keeps the subtraction from wrapping.
    if (bytes > budget->limit_ || used > budget->limit_ - bytes) return std::nullopt;
  } while (!budget->in_use_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return Reservation(budget, bytes);
}

}  // namespace auralith
