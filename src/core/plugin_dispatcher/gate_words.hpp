// Word sets that plugins' gates look for (whether any word of a set stands in a text), registered once per
// process so that the detection prefilter's one pass over a slice also tells which sets may stand there:
// a gate asked about the slice, or a part of it, while the slice's plugins are asked then skips its own
// scan when the set's words are absent.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/plugin_dispatcher/plugin.hpp"

namespace ql::core::plugin_dispatcher {

// Registers a set of words (matched as DetectPrefilter matches literals) and gives its number, the sets'
// order of registration.
uint32_t register_gate_words(std::vector<DetectLiteral> words);
// The sets registered so far, by number.
std::vector<std::vector<DetectLiteral>> registered_gate_words();
size_t registered_gate_word_sets();

// While alive, this thread's gates read `present` (one flag per set, by number, `count` of them: 0 when
// no word of the set stands in `slice`) for the texts lying within `slice`, which must stay unchanged for
// as long. The answer in force before is restored at the end.
class SliceGateAnswer {
 public:
  SliceGateAnswer(std::string_view slice, const uint8_t* present, size_t count);
  ~SliceGateAnswer();
  SliceGateAnswer(const SliceGateAnswer&) = delete;
  SliceGateAnswer& operator=(const SliceGateAnswer&) = delete;

 private:
  struct Answer {
    uintptr_t begin = 0;
    uintptr_t end = 0;
    const uint8_t* present = nullptr;
    size_t count = 0;
  };
  Answer before_;
  friend bool gate_words_absent(uint32_t set, std::string_view text);
  static Answer& current();
};

// Whether no word of set `set` can stand in `text`: known only for a text within the slice whose answer
// is in force on this thread, and a set the prefilter looked for; false (not known) otherwise.
bool gate_words_absent(uint32_t set, std::string_view text);

}  // namespace ql::core::plugin_dispatcher
