// A first-in first-out queue on a growable ring: the rotation of one entry after another
// allocates nothing once the ring has grown to the largest number of entries held at once.
#pragma once

#include <cstddef>
#include <vector>

namespace quillpost::client {

template <typename Entry>
class RingQueue {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

  void push_back(Entry entry) {
    if (size_ == ring_.size()) grow();
    ring_[(head_ + size_) % ring_.size()] = std::move(entry);
    ++size_;
  }

  // Puts an entry taken from the front back where it was.
  void push_front(Entry entry) {
    if (size_ == ring_.size()) grow();
    head_ = (head_ + ring_.size() - 1) % ring_.size();
    ring_[head_] = std::move(entry);
    ++size_;
  }

  // The entry the next pop_front() takes; the queue must not be empty.
  Entry& front() { return ring_[head_]; }

  Entry pop_front() {
    Entry entry = std::move(ring_[head_]);
    head_ = (head_ + 1) % ring_.size();
    --size_;
    return entry;
  }

 private:
  void grow() {
    std::vector<Entry> larger(ring_.empty() ? 4 : ring_.size() * 2);
    for (std::size_t i = 0; i < size_; ++i)
      larger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
    ring_ = std::move(larger);
    head_ = 0;
  }

  std::vector<Entry> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace quillpost::client
