/*
 * Keeps a bounded table of failed endpoints and uses it to move recently failed candidates behind
 * the others. Writing a slot and ordering by the filled slots happen under the same lock, while
 * the ordering function itself works only on its arguments. Expired entries stay in the table; the
 * age check ignores them.
 */
#include "client/transport/address_memory.hpp"

#include <algorithm>

#include "client/transport/packet_stream.hpp"

namespace quillpost::client {

namespace {

bool failed_recently(const Endpoint& endpoint, std::span<const FailedAddress> failures,
                     FailureTime now) {
  return std::ranges::any_of(failures, [&](const FailedAddress& failure) {
    // A failure 29 seconds old still counts, one exactly 30 seconds old does not.
    return now - failure.failed_at < failed_address_span &&
           same_endpoint(failure.endpoint, endpoint);
  });
}

}  // namespace

std::vector<Endpoint> order_candidates(std::span<const Endpoint> resolved,
                                       std::span<const FailedAddress> failures, FailureTime now) {
  std::vector<Endpoint> ordered(resolved.begin(), resolved.end());
  // With A, B, C resolved and only A failed, this gives B, C, A.
  std::ranges::stable_partition(
      ordered, [&](const Endpoint& endpoint) { return !failed_recently(endpoint, failures, now); });
  return ordered;
}

void AddressMemory::remember(const Endpoint& endpoint, FailureTime now) {
  std::lock_guard guard(lock_);
  FailedAddress* slot = nullptr;
  for (FailedAddress& failure : std::span(failures_).first(count_)) {
    if (same_endpoint(failure.endpoint, endpoint)) slot = &failure;
  }
  if (slot == nullptr && count_ < failures_.size()) slot = &failures_[count_++];
  // Full: the failure longest ago makes room, whether or not its time is over.
  if (slot == nullptr) slot = &*std::ranges::min_element(failures_, {}, &FailedAddress::failed_at);
  *slot = {endpoint, now};
}

void AddressMemory::remember(const PacketStream& stream, FailureTime now) {
  // Must not hold lock_ here, since the call locks it and std::mutex is not recursive.
  if (const auto& peer = stream.peer()) remember(*peer, now);
}

std::vector<Endpoint> AddressMemory::order(std::span<const Endpoint> resolved,
                                           FailureTime now) const {
  std::lock_guard guard(lock_);
  return order_candidates(resolved, std::span(failures_).first(count_), now);
}

}  // namespace quillpost::client
