#pragma once
// ResponseBudget: a cap on the memory that responses in flight hold, across
// all requests of the API. A response asks for its bytes before it builds
// anything and gives them back when it is done (sent, or its client gone);
// one that does not fit is refused with 503 instead of growing the process
// until an allocation fails. The default is one ring's size: the service
// then never holds more than twice the ring, whatever its clients do.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace auralith {

// The budget when none is given: the ring's size, and never less than
// 16 MiB so that a small ring still serves a few reads at once.
uint64_t default_response_memory(uint64_t ring_bytes);

class ResponseBudget {
 public:
  explicit ResponseBudget(uint64_t limit) : limit_(limit) {}
  ResponseBudget(const ResponseBudget&) = delete;
  ResponseBudget& operator=(const ResponseBudget&) = delete;

  // Bytes held for one response; given back when destroyed.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& other) noexcept
        : budget_(std::move(other.budget_)), bytes_(other.bytes_) {
      other.bytes_ = 0;
    }
    Reservation& operator=(Reservation&& other) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() { release(); }

    uint64_t bytes() const { return bytes_; }

   private:
    friend class ResponseBudget;
    Reservation(std::shared_ptr<ResponseBudget> budget, uint64_t bytes)
        : budget_(std::move(budget)), bytes_(bytes) {}
    void release();

    // Keeps the budget alive for as long as a response holds a part of it,
    // however the server's objects are torn down.
    std::shared_ptr<ResponseBudget> budget_;
    uint64_t bytes_ = 0;
  };

  // Nothing when `bytes` do not fit beside what is held already.
  static std::optional<Reservation> try_reserve(const std::shared_ptr<ResponseBudget>& budget,
                                                uint64_t bytes);

  uint64_t limit() const { return limit_; }
  uint64_t in_use() const { return in_use_.load(std::memory_order_relaxed); }

 private:
  const uint64_t limit_;
  std::atomic<uint64_t> in_use_{0};
};

}  // namespace auralith
