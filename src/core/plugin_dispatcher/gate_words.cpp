/*
 * Keeps a process-wide, append-only list of word sets and, per thread, flags telling which sets a
 * slice lacks. SliceGateAnswer puts one slice's flags in force for its lifetime. gate_words_absent
 * then matches a text to that slice by address, not by content.
 */
#include "core/plugin_dispatcher/gate_words.hpp"

#include <atomic>
#include <mutex>

namespace ql::core::plugin_dispatcher {

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<std::vector<DetectLiteral>> sets;
  // Follows sets.size(), so the number of sets can be read without the mutex.
  std::atomic<size_t> count{0};
};
// Never freed: a set may be registered or read while the process's statics are destroyed.
Registry& registry() {
  static Registry* const made = new Registry;
  return *made;
}

}  // namespace

uint32_t register_gate_words(std::vector<DetectLiteral> words) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.sets.push_back(std::move(words));
  r.count.store(r.sets.size(), std::memory_order_release);
  return static_cast<uint32_t>(r.sets.size() - 1);
}

std::vector<std::vector<DetectLiteral>> registered_gate_words() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.sets;
}

size_t registered_gate_word_sets() { return registry().count.load(std::memory_order_acquire); }

SliceGateAnswer::Answer& SliceGateAnswer::current() {
  thread_local Answer answer;
  return answer;
}

// before_ copies the answer in force before it is overwritten, so nested answers on a thread must
// end in reverse order.
SliceGateAnswer::SliceGateAnswer(std::string_view slice, const uint8_t* present, size_t count)
    : before_(current()) {
  const auto begin = reinterpret_cast<uintptr_t>(slice.data());
  current() = {begin, begin + slice.size(), present, count};
}

SliceGateAnswer::~SliceGateAnswer() { current() = before_; }

bool gate_words_absent(uint32_t set, std::string_view text) {
  const SliceGateAnswer::Answer& a = SliceGateAnswer::current();
  // With no answer in force count is 0 and every set stops here; with count 3, set 3 does too,
  // having no flag to read.
  if (set >= a.count) return false;
  const auto begin = reinterpret_cast<uintptr_t>(text.data());
  // A word absent from the slice is absent from every part of it.
  return begin >= a.begin && begin + text.size() <= a.end && a.present[set] == 0;
}

}  // namespace ql::core::plugin_dispatcher
