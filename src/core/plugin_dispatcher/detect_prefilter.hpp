// One pass over a slice for the literals the plugins declared (Plugin::detect_literals): it tells which
// plugins' `detect` may claim the slice, so that the others are not asked.
#pragma once
#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/plugin_dispatcher/plugin.hpp"
#include "core/utils/word_head.hpp"

namespace ql::core::plugin_dispatcher {

class DetectPrefilter {
 public:
  DetectPrefilter() = default;
  // `declared[i]` holds plugin i's literals; a plugin with none is always asked.
  explicit DetectPrefilter(const std::vector<std::vector<DetectLiteral>>& declared);

  // The prefilter of `plugins`, built once per process for each sequence of plugin types (a plugin's
  // literals are the same for every instance of its type) and shared by every dispatcher over them. The
  // gate word sets registered by then (gate_words.hpp) follow the plugins as declarers of their own, so
  // that askable tells after the plugins' flags whether each set may stand in the text; it is built anew
  // once more sets are registered.
  static std::shared_ptr<const DetectPrefilter> for_plugins(std::span<const std::unique_ptr<Plugin>> plugins);

  // One flag per plugin: 1 when its `detect` may claim `text` (it declared nothing, or `text` holds one
  // of its literals), else 0.
  void askable(std::string_view text, std::vector<uint8_t>& out) const;
  // The same into `out`, of flags() bytes: a caller's own buffer, for a slice that allocates nothing.
  void askable(std::string_view text, std::span<uint8_t> out) const;
  // The flags in askable's answer: one per plugin, then one per gate word set.
  size_t flags() const { return undeclared_.size(); }
  // The same answer read at every place of the text, none passed over: what askable is checked against.
  void askable_bytewise(std::string_view text, std::vector<uint8_t>& out) const;
  // The gate word sets looked for: the last gate_sets() flags of askable's answer, by set number.
  size_t gate_sets() const { return gate_sets_; }

 private:
  // The prefilter of `plugins`, kept by the sequence of their types.
  static std::shared_ptr<const DetectPrefilter> by_types(std::span<const std::unique_ptr<Plugin>> plugins);

  struct Literal {
    std::string text;  // lower-cased when any_case
    bool any_case = false;
    uint32_t plugin = 0;
    uint32_t anchor = 0;  // offset of the pair or the window the literal is looked for by
    utils::WordHead head;  // its first eight bytes, for turning a hit away at one compare
  };
  bool stands_at(const Literal& literal, std::string_view text, size_t at) const;
  // `skipping`: the places whose window and pair are no key are passed over eight at a time, where the
  // processor has AVX2.
  void scan(std::string_view text, std::span<uint8_t> out, bool skipping) const;

  uint64_t id_ = 0;                  // this prefilter's own number, never another's in the process
  size_t gate_sets_ = 0;
  size_t declaring_ = 0;             // plugins with at least one literal
  std::vector<uint8_t> undeclared_;  // per plugin: 1 when it declared nothing
  std::vector<Literal> literals_;
  // A literal of four bytes or more is looked for by its rarest window of four bytes, read with bit 0x20
  // set in each byte (so both cases of a letter read the same) and hashed to 16 bits: `window_keys_`
  // holds the hashes, `by_window_` the literals of each (sorted by hash).
  std::bitset<65536> window_keys_;
  std::vector<std::pair<uint32_t, uint32_t>> by_window_;  // (window hash, literal)
  std::vector<uint32_t> window_first_;  // the literals of window hash h: by_window_[window_first_[h], [h + 1])
  // A shorter literal is looked for by one pair of neighbouring bytes, its rarest (every case of a letter
  // of an any-case literal): a one-byte literal by its byte and any byte after it. `pair_keys_` holds the
  // pairs; the literals of pair p are those of `by_pair_` whose key is p (sorted by key).
  std::bitset<65536> pair_keys_;
  std::vector<std::pair<uint32_t, uint32_t>> by_pair_;  // (pair key, literal)
  std::vector<uint32_t> pair_first_;                    // the literals of pair p: by_pair_[pair_first_[p], [p + 1])
  std::bitset<256> single_bytes_;                       // bytes of one-byte literals
  std::bitset<65536> hit_keys_;  // pair_keys_ and every pair opening with a byte of single_bytes_
  std::array<uint8_t, 256> opens_hit_{};  // per byte: 1 when some pair of hit_keys_ opens with it
  // window_keys_ and hit_keys_ as 32-bit words (bit k of word w is key 32 w + k), for reading eight keys
  // at once.
  std::vector<uint32_t> window_words_;
  std::vector<uint32_t> hit_words_;
  std::vector<uint32_t> pair_words_;  // pair_keys_ the same way: a byte's row of hit_words_ once its one-byte
                                      // literals' plugins are all marked
  std::vector<std::vector<uint32_t>> singles_of_;       // per plugin: its one-byte literals
  std::array<std::vector<uint32_t>, 256> singles_by_byte_;  // per byte: the one-byte literals standing for it
};

}  // namespace ql::core::plugin_dispatcher
