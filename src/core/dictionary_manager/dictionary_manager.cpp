#include "core/dictionary_manager/dictionary_manager.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/utils/text_utils.hpp"
#include "core/utils/unicode.hpp"

namespace ql::core::dictionary_manager {

DictCategory category_for(KeyKind kind, std::string_view text) {
  if (kind != KeyKind::Macro) return DictCategory::Plain;
  static constexpr std::string_view kImportant[] = {"error", "fail", "exception", "warning"};
  // An ASCII text is searched in either case where it lies, with no lowered copy.
  if (utils::is_ascii(text)) {
    return utils::contains_any_case_of(text, kImportant) ? DictCategory::Important : DictCategory::Noise;
  }
  // Any other text is lowered whole first, as its letters may lower to ASCII ones.
  const std::string lower = utils::to_lower(text);
  for (std::string_view word : kImportant) {
    if (lower.find(word) != std::string::npos) return DictCategory::Important;
  }
  return DictCategory::Noise;
}

namespace {

// Process-wide: every manager takes the current value and advances it, so no two managers share an id.
std::atomic<uint64_t> NEXT_MANAGER_INSTANCE_ID{1};

// A thread's current run of key numbers for one kind: [next, end), issued by manager `instance_id`.
struct IdBlock {
  uint64_t instance_id = 0;
  uint64_t next = 0;
  uint64_t end = 0;
};

thread_local IdBlock PATH_ID_CACHE;
thread_local IdBlock PKG_ID_CACHE;
thread_local IdBlock MACRO_ID_CACHE;
thread_local IdBlock COMMAND_ID_CACHE;

thread_local DrawLog* t_draw_log = nullptr;

IdBlock& id_cache(KeyKind kind) {
  switch (kind) {
    case KeyKind::Path:
      return PATH_ID_CACHE;
    case KeyKind::Package:
      return PKG_ID_CACHE;
    case KeyKind::Macro:
      return MACRO_ID_CACHE;
    case KeyKind::CompileCommand:
      break;
  }
  return COMMAND_ID_CACHE;
}

bool qualifies(KeyKind kind, std::string_view text) {
  switch (kind) {
    case KeyKind::Path:
      return text.size() >= 10 && text.front() != '$';
    case KeyKind::Package:
      return text.size() >= 5;
    case KeyKind::Macro:
    case KeyKind::CompileCommand:
      break;
  }
  return text.size() >= 10;
}

bool is_drive_segment(std::string_view segment) {
  return segment.size() == 2 && segment[1] == ':' &&
         ((segment[0] >= 'A' && segment[0] <= 'Z') || (segment[0] >= 'a' && segment[0] <= 'z'));
}

// `normalized` has no backslashes and no runs of '/'.
bool is_absolute(std::string_view normalized) {
  if (!normalized.empty() && normalized.front() == '/') return true;
  return normalized.size() >= 3 && is_drive_segment(normalized.substr(0, 2)) &&
         (normalized[2] == '/' || normalized[2] == '\\');
}

bool has_busy_children(const DirectoryTree& tree, const TrieNode& node) {
  int busy = 0;
  for (const auto& [segment, index] : node.children) {
    if (tree.nodes[index].count > 10 && ++busy >= 2) return true;
  }
  return false;
}

bool contains_sorted(const std::vector<uint64_t>& sorted, uint64_t n) {
  return !sorted.empty() && std::binary_search(sorted.begin(), sorted.end(), n);
}

void sort_unique(std::vector<uint64_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// The counter's value, stepped past reserved numbers, then advanced.
uint64_t take_unreserved(uint64_t& counter, const std::vector<uint64_t>& reserved) {
  while (contains_sorted(reserved, counter)) ++counter;
  return counter++;
}

void extract_directories_flat(const DirectoryTree& tree, size_t start, std::string_view parent_key,
                              std::string_view path, uint64_t& counter, StringMap& directories,
                              const std::vector<uint64_t>& reserved) {
  // `full` holds the segments walked so far joined by '/'; each frame knows where, inside it, the path
  // below its nearest keyed directory starts (`rel_start`) and how long `full` is at its node (`len`).
  // rel_start >= len marks an empty path handed down (right below a keyed directory, or at the top).
  struct Frame {
    size_t node;
    decltype(TrieNode::children)::const_iterator next;
    std::string key;
    size_t rel_start;
    size_t len;
  };
  std::string full(path);
  std::vector<Frame> stack;
  stack.push_back({start, tree.nodes[start].children.begin(), std::string(parent_key), 0, full.size()});

  while (!stack.empty()) {
    Frame& frame = stack.back();
    const auto& parent = tree.nodes[frame.node];
    if (frame.next == parent.children.end()) {
      stack.pop_back();
      continue;
    }
    const std::string& segment = frame.next->first;
    const size_t child_index = frame.next->second;
    ++frame.next;

    const bool handed_down_empty = frame.rel_start >= frame.len;
    full.resize(frame.len);
    if (frame.len > 0) full.push_back('/');
    const size_t rel_start = handed_down_empty ? full.size() : frame.rel_start;
    full += segment;
    const std::string_view child_path = std::string_view(full).substr(rel_start);

    const auto& child = tree.nodes[child_index];
    const bool dense = child.children.empty() ? child.count > 10 : has_busy_children(tree, child);
    if (dense && child_path.size() >= 16) {
      std::string key = "$D" + std::to_string(take_unreserved(counter, reserved));
      std::string text;
      if (!frame.key.empty()) {
        text = frame.key + "/" + std::string(child_path);
      } else {
        const std::string_view first = child_path.substr(0, child_path.find('/'));
        if (!is_drive_segment(first)) text = "/";
        text.append(child_path);
      }
      directories.insert_or_assign(key, std::move(text));
      const size_t len = full.size();
      stack.push_back({child_index, child.children.begin(), std::move(key), len + 1, len});
    } else {
      const size_t len = full.size();
      std::string key = frame.key;  // `frame` dies with the push below
      stack.push_back({child_index, child.children.begin(), std::move(key), rel_start, len});
    }
  }
}

}  // namespace

std::string_view key_prefix(KeyKind kind) {
  switch (kind) {
    case KeyKind::Path:
      return "$P";
    case KeyKind::Package:
      return "$PK";
    case KeyKind::Macro:
      return "$M";
    case KeyKind::CompileCommand:
      break;
  }
  return "$C";
}

std::string numbered_key(KeyKind kind, uint64_t number) {
  char key[32];  // the prefixes are a few bytes, a number at most 20 digits
  return std::string(key, dictionary_engine::write_numbered_key(key_prefix(kind), number, key, sizeof key));
}

std::string normalize_path_separators(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') c = '/';
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  return out;
}

DictionaryManager::DictionaryManager()
    : instance_id_(NEXT_MANAGER_INSTANCE_ID.fetch_add(1, std::memory_order_relaxed)) {}

namespace {
// Below this many keys the maps are let go of on the calling thread: the pool costs more than it saves.
constexpr size_t kPoolReleaseEntries = 4096;
}  // namespace

DictionaryManager::~DictionaryManager() {
  // A large text's manager holds, for most of its lines, a node and a long string in each of two maps,
  // drawn by the pool's workers from their own heaps. Let go of one by one on the calling thread, they took
  // longer than most steps of the call, and longer again with two calls at once, whose calling threads
  // gave the same workers' heaps back together. The shards are emptied on the pool instead, in a region of
  // their own, so that a thread waiting there takes up no other work. Each key has one entry in its
  // kind's reverse map, whose few shards are counted at little cost.
  size_t entries = 0;
  for (const KindStore& s : stores_) entries += s.reverse.size_unlocked();
  if (entries < kPoolReleaseEntries) return;
  constexpr size_t kMain = MainMap::shard_count();
  constexpr size_t kPerKind = kMain + ReverseMap::shard_count();
  constexpr size_t kShardsPerTask = 16;
  try {
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(tbb::blocked_range<size_t>(0, kKeyKindCount * kPerKind, kShardsPerTask),
                        [&](const tbb::blocked_range<size_t>& range) {
                          for (size_t i = range.begin(); i != range.end(); ++i) {
                            KindStore& s = stores_[i / kPerKind];
                            const size_t shard = i % kPerKind;
                            if (shard < kMain) {
                              s.main.clear_unlocked(shard, shard + 1);
                            } else {
                              s.reverse.clear_unlocked(shard - kMain, shard - kMain + 1);
                            }
                          }
                        });
    });
  } catch (...) {
    // The pool could not take the work: what is left goes with the maps, on this thread.
  }
}

uint64_t DictionaryManager::next_number(KeyKind kind) {
  IdBlock& block = id_cache(kind);
  const std::vector<uint64_t>& reserved = reserved_[static_cast<int>(kind)];
  while (true) {
    if (block.instance_id != instance_id_ || block.next >= block.end || block.next < first_number_) {
      const uint64_t first = store(kind).counter.fetch_add(kIdBlockSize, std::memory_order_relaxed);
      block = IdBlock{instance_id_, first, first + kIdBlockSize};
    }
    const uint64_t n = block.next++;
    if (!contains_sorted(reserved, n)) return n;
  }
}

void DictionaryManager::number_from(uint64_t first) {
  first_number_ = std::max(first_number_, first);
  for (KindStore& s : stores_) {
    uint64_t now = s.counter.load(std::memory_order_relaxed);
    while (now < first && !s.counter.compare_exchange_weak(now, first, std::memory_order_relaxed)) {
    }
  }
}

void DictionaryManager::reserve_numbers(KeyKind kind, std::vector<uint64_t> numbers) {
  auto& reserved = reserved_[static_cast<int>(kind)];
  reserved.insert(reserved.end(), numbers.begin(), numbers.end());
  sort_unique(reserved);
}

void DictionaryManager::reserve_directory_numbers(std::vector<uint64_t> numbers) {
  reserved_directories_.insert(reserved_directories_.end(), numbers.begin(), numbers.end());
  sort_unique(reserved_directories_);
}

bool DictionaryManager::is_reserved(KeyKind kind, uint64_t number) const {
  return contains_sorted(reserved_[static_cast<int>(kind)], number);
}

DrawLog::DrawLog(const DictionaryManager& manager)
    : manager_(&manager), previous_(t_draw_log), first_(manager.first_number_) {
  t_draw_log = this;
}

bool DrawLog::seen(KeyKind kind, uint64_t number) {
  if (number < first_) return !seen_below_.insert(number * kKeyKindCount + static_cast<uint64_t>(kind)).second;
  std::vector<uint64_t>& bits = seen_bits_[static_cast<int>(kind)];
  const uint64_t at = number - first_;
  if (at / 64 >= bits.size()) bits.resize(at / 64 + 1 + bits.size() / 2);
  uint64_t& word = bits[at / 64];
  const uint64_t bit = uint64_t{1} << (at % 64);
  const bool was = (word & bit) != 0;
  word |= bit;
  return was;
}

DrawLog::~DrawLog() { t_draw_log = previous_; }

void DrawLog::note(const DictionaryManager& manager, KeyKind kind, uint64_t number, bool unstored) {
  DrawLog* log = t_draw_log;
  if (log == nullptr || log->manager_ != &manager) return;
  if (!log->seen(kind, number)) log->draws_.push_back({kind, unstored, number});
}

// The parallel road notes every reference it writes here, a key of a few bytes each time: the prefix is
// compared and the digits summed in plain loops, as std::from_chars reads them (one or more decimal
// digits, leading zeros taken, none past the largest 64-bit number), with no call for either.
void DrawLog::note(const DictionaryManager& manager, KeyKind kind, std::string_view key) {
  DrawLog* log = t_draw_log;
  if (log == nullptr || log->manager_ != &manager) return;
  const std::string_view prefix = key_prefix(kind);
  if (key.size() <= prefix.size()) return;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (key[i] != prefix[i]) return;
  }
  uint64_t n = 0;
  for (size_t i = prefix.size(); i < key.size(); ++i) {
    const auto digit = static_cast<unsigned char>(key[i] - '0');
    if (digit > 9) return;
    if (__builtin_mul_overflow(n, uint64_t{10}, &n) || __builtin_add_overflow(n, uint64_t{digit}, &n)) return;
  }
  if (!log->seen(kind, n)) log->draws_.push_back({kind, false, n});
}

std::string DictionaryManager::get_or_add(KeyKind kind, std::string_view text) {
  if (!qualifies(kind, text)) return std::string(text);
  return get_or_add(kind, utils::HashedText(text), false).key;
}

StoredKey DictionaryManager::get_or_add(KeyKind kind, const utils::HashedText& hashed, bool want_value) {
  const std::string_view text = hashed.text;
  if (!qualifies(kind, text)) return {std::string(text), want_value ? stored_value(kind, text) : nullptr};
  KindStore& s = store(kind);
  // A text keyed before: its reverse entry tells the key, its number and where its text is stored.
  if (auto found = s.reverse.get(hashed)) {
    DrawLog::note(*this, kind, found->number);
    return {std::move(found->key), found->value};
  }
  // Holding the text's reverse shard while the key is made gives concurrent callers one key for one text.
  // Lock order: reverse shard, then main shard; nothing takes them the other way round. Both entries are
  // made before either lock (the text copied once, into the main entry): the parallel road's workers add
  // keys all the time, and an allocation made under a shard lock, when it waited for another thread's
  // heap, kept every worker after that shard asleep. Under the locks only the number is drawn (a thread's
  // own block: a text another thread keyed meanwhile spends none) and the nodes are linked in.
  // The reverse entry's key is a view of the main entry's value: a node keeps its place when linked in, and
  // a stored value is never replaced nor removed, so the text is held once.
  MainMap::Node entry = MainMap::make_node(std::string(), DictEntry{std::string(text), category_for(kind, text)});
  const std::string* const made_value = &entry.mapped().value;
  // Made with an empty key and given the text, with the hash already known, after: neither making it nor
  // linking it in reads the text.
  ReverseMap::Node back = ReverseMap::make_node(StoredText{}, KeyRef{});
  back.key() = StoredText{*made_value, hashed.hash};
  // The key's number and its text, written under the locks into the two entries and handed back, with
  // no string made on the way but the one returned.
  char key_text[32];
  size_t key_size = 0;
  StoredKey out;
  uint64_t number = 0;
  s.reverse.with_exclusive(hashed, [&](auto& table) {
    if (auto it = table.find(hashed); it != table.end()) {  // keyed by another thread meanwhile
      out = {it->second.key, it->second.value};
      number = it->second.number;
      return;
    }
    number = next_number(kind);
    key_size = dictionary_engine::write_numbered_key(key_prefix(kind), number, key_text, sizeof key_text);
    const std::string_view key(key_text, key_size);
    // A fresh key: never assigned over, so stored values stay where they are (stored_value).
    entry.key().assign(key);
    KeyRef& ref = back.mapped();
    ref.key.assign(key);
    ref.value = made_value;
    ref.number = number;
    s.main.with_exclusive(key, [&](auto& main) { main.insert(std::move(entry)); });
    table.insert(std::move(back));
  });
  if (key_size != 0) out = {std::string(key_text, key_size), made_value};
  DrawLog::note(*this, kind, number);
  return out;
}

StoredKey DictionaryManager::get_or_add_macro_hashed(std::string_view text, uint64_t xxh3) {
  return get_or_add(KeyKind::Macro, utils::HashedText(text, xxh3), true);
}

std::string DictionaryManager::get_or_add_path(std::string_view text) { return get_or_add(KeyKind::Path, text); }
std::string DictionaryManager::get_or_add_macro(std::string_view text) { return get_or_add(KeyKind::Macro, text); }
std::string DictionaryManager::get_or_add_package(std::string_view text) {
  return get_or_add(KeyKind::Package, text);
}

void DictionaryManager::add_macros(std::vector<std::string> texts) {
  for (const std::string& text : texts) get_or_add(KeyKind::Macro, text);
}

void DictionaryManager::add_compile_commands(std::vector<std::string> commands) {
  for (const std::string& command : commands) get_or_add(KeyKind::CompileCommand, command);
}

std::optional<std::string> DictionaryManager::value_of(KeyKind kind, std::string_view key) const {
  auto entry = store(kind).main.get(key);
  if (!entry) return std::nullopt;
  return std::move(entry->value);
}

bool DictionaryManager::holds(KeyKind kind, std::string_view key, std::string_view text) const {
  const auto& shard = store(kind).main.shard_for(key);
  std::shared_lock lock(shard.mutex);
  auto it = shard.table.find(key);
  return it != shard.table.end() && it->second.value == text;
}

const std::string* DictionaryManager::stored_value(KeyKind kind, std::string_view key) const {
  const auto& shard = store(kind).main.shard_for(key);
  std::shared_lock lock(shard.mutex);
  auto it = shard.table.find(key);
  return it == shard.table.end() ? nullptr : &it->second.value;
}

std::optional<std::string> DictionaryManager::key_of(KeyKind kind, std::string_view text) const {
  auto found = store(kind).reverse.get(text);
  if (!found) return std::nullopt;
  return std::move(found->key);
}

size_t DictionaryManager::size(KeyKind kind) const { return store(kind).main.size(); }

namespace {

// Stores of at least this many entries are taken with their reverse maps let go and their keys sorted on
// the pool; smaller ones on the calling thread, where the tasks would cost more than they save.
constexpr size_t kTakenOnPool = 4096;

}  // namespace

StringMap DictionaryManager::values_of(const KindStore& store, KindStore* taken) {
  StringMap out;
  const auto& main = store.main;
  if (taken != nullptr) {
    // Each entry is made into a node of the map as it is taken (a large store's on the pool, a range of
    // shards per task), the nodes' order by key found apart from them, and each node then linked in at
    // the map's end on this thread (see dictionary_of): no key is compared on the way down a tree, and
    // no node is allocated or text moved while the list is linked. The
    // order holds each key's first sixteen bytes as two leads (see leading_bytes_key): the keys, a prefix
    // and a few digits, are ordered by them with their texts seldom read.
    struct Placed {
      uint64_t lead, next;
      uint32_t at;  // place in `nodes`
    };
    const size_t entries = main.size_unlocked();
    std::vector<StringMap::node_type> nodes(entries);
    std::vector<Placed> order(entries);
    // The shards [begin, end) taken into their places from `at` on.
    const auto take_shards = [&](size_t begin, size_t end, size_t at) {
      taken->main.take_unlocked(begin, end, [&](std::string&& key, DictEntry&& entry) {
        const std::string_view rest = key.size() > 8 ? std::string_view(key).substr(8) : std::string_view();
        order[at] = {utils::leading_bytes_key(key), utils::leading_bytes_key(rest), static_cast<uint32_t>(at)};
        // The entry becomes the map's node here: made beside the other ranges', and only linked in below.
        StringMap one;
        nodes[at] = one.extract(one.emplace(std::move(key), std::move(entry.value)).first);
        ++at;
      });
    };
    // A large store is taken in ranges of shards on the pool, each into the places after the ranges before
    // it: its nodes were written by the workers and lie all over the heap, and one thread reading and
    // letting go of each in turn waits on every one. Where an entry lands does not matter: the order is
    // found by key.
    const auto take = [&] {
      if (entries < kTakenOnPool) {
        take_shards(0, MainMap::shard_count(), 0);
        return;
      }
      constexpr size_t kShardsPerRange = 8;
      constexpr size_t kRanges = MainMap::shard_count() / kShardsPerRange;
      std::array<size_t, kRanges + 1> starts{};
      for (size_t r = 0; r < kRanges; ++r) {
        starts[r + 1] = starts[r] + main.size_unlocked(r * kShardsPerRange, (r + 1) * kShardsPerRange);
      }
      tbb::parallel_for(size_t{0}, kRanges, [&](size_t r) {
        take_shards(r * kShardsPerRange, (r + 1) * kShardsPerRange, starts[r]);
      });
    };
    // The reverse map's keys are views of the main map's values, which it never reads as it goes: a large
    // one is let go on the pool while the values are moved out (each of its nodes is freed), a small one
    // before.
    const auto clear_reverse = [&] { taken->reverse.clear_unlocked(0, ReverseMap::shard_count()); };
    const auto before = [&](const Placed& a, const Placed& b) {
      if (a.lead != b.lead) return a.lead < b.lead;
      if (a.next != b.next) return a.next < b.next;
      return nodes[a.at].key() < nodes[b.at].key();
    };
    if (entries < kTakenOnPool) {
      clear_reverse();
      take();
      std::ranges::sort(order, before);
    } else {
      tbb::parallel_invoke(clear_reverse, take);
      tbb::parallel_sort(order.begin(), order.end(), before);
    }
    // The nodes lie all over the workers' heaps, in no order of their keys: each is fetched a few nodes
    // ahead of its linking, whose key comparison and rebalancing would otherwise wait on it in turn.
    constexpr size_t kFetchedAhead = 8;
    for (size_t i = 0; i < order.size(); ++i) {
      if (i + kFetchedAhead < order.size()) __builtin_prefetch(&nodes[order[i + kFetchedAhead].at].key());
      out.insert(out.end(), std::move(nodes[order[i].at]));
    }
    return out;
  }
  // A map's entries from the shards [begin, end), copied into `to`.
  const auto fill = [&](size_t begin, size_t end, StringMap& to) {
    main.for_each_in(begin, end, [&](const auto& entry) { to.emplace(entry.first, entry.second.value); });
  };
  // A large table's entries are copied on the pool, a range of shards per task (its nodes were written
  // by the workers, so a thread reading them all in turn would wait on each), each range into a map of its
  // own; the maps' nodes are then moved into one map from its front in one pass, merging the ranges, so
  // that no list of the copies is held beside the nodes.
  constexpr size_t kCopiedOnPool = 4096;
  if (main.size() < kCopiedOnPool) {
    fill(0, MainMap::shard_count(), out);
    return out;
  }
  constexpr size_t kShardsPerPart = 8;
  std::vector<StringMap> parts((MainMap::shard_count() + kShardsPerPart - 1) / kShardsPerPart);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, parts.size(), 1), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t p = range.begin(); p != range.end(); ++p) fill(p * kShardsPerPart, (p + 1) * kShardsPerPart, parts[p]);
  });
  // Each part's next entry, the smallest key on top; a key lies in one shard, so no two parts share one.
  // Each head holds its key's lead (see leading_bytes_key): the keys, a prefix and a few digits, are
  // ordered by it with their texts seldom read.
  struct Head {
    uint64_t lead;
    size_t part;
    StringMap::iterator at;  // the part's next entry
  };
  std::vector<Head> heads;
  for (size_t p = 0; p < parts.size(); ++p) {
    if (!parts[p].empty()) heads.push_back({utils::leading_bytes_key(parts[p].begin()->first), p, parts[p].begin()});
  }
  const auto later = [](const Head& a, const Head& b) {
    return a.lead != b.lead ? a.lead > b.lead : a.at->first > b.at->first;
  };
  std::ranges::make_heap(heads, later);
  while (!heads.empty()) {
    std::ranges::pop_heap(heads, later);
    Head& head = heads.back();
    const auto next = std::next(head.at);
    out.insert(out.end(), parts[head.part].extract(head.at));
    if (next != parts[head.part].end()) {
      head.at = next;
      head.lead = utils::leading_bytes_key(next->first);
      std::ranges::push_heap(heads, later);
    } else {
      heads.pop_back();
    }
  }
  return out;
}

void DirectoryTree::insert(std::string_view normalized) {
  size_t at = 0;
  ++nodes[0].count;
  size_t pos = 0;
  while (pos < normalized.size()) {
    size_t end = normalized.find('/', pos);
    if (end == std::string_view::npos) end = normalized.size();
    if (end > pos) {
      const std::string_view segment = normalized.substr(pos, end - pos);
      auto it = nodes[at].children.find(segment);
      size_t next;
      if (it == nodes[at].children.end()) {
        next = nodes.size();
        nodes[at].children.emplace(std::string(segment), next);
        nodes.emplace_back();  // may move the nodes: no reference into them is held across it
      } else {
        next = it->second;
      }
      at = next;
      ++nodes[at].count;
    }
    pos = end + 1;
  }
}

void DictionaryManager::extract_directories(const DirectoryTree& tree, size_t node, std::string_view parent_key,
                                            std::string_view path, uint64_t& counter, StringMap& directories) {
  extract_directories_flat(tree, node, parent_key, path, counter, directories, {});
}

void DictionaryManager::extract_directories(const DirectoryTree& tree, size_t node, std::string_view parent_key,
                                            std::string_view path, uint64_t& counter, StringMap& directories,
                                            const std::vector<uint64_t>& reserved) {
  extract_directories_flat(tree, node, parent_key, path, counter, directories, reserved);
}

Dictionary DictionaryManager::snapshot() const { return dictionary_of(nullptr); }

Dictionary DictionaryManager::take_snapshot() { return dictionary_of(this); }

Dictionary DictionaryManager::dictionary_of(DictionaryManager* taken) const {
  Dictionary out;
  // A kind's values, and with `taken` (this manager) its store emptied.
  const auto values = [&](KeyKind kind) {
    return values_of(store(kind), taken != nullptr ? &taken->store(kind) : nullptr);
  };
  // The kinds of a snapshot taken are taken one after the other on this thread (a large kind's entries
  // leave the manager on the pool): the nodes the dictionary is made of are drawn from this thread's heap,
  // where the manager's own nodes are let go when this thread made them (all of them on the sequential
  // road), rather than from a worker's heap beside them.
  if (taken != nullptr) {
    snapshot_paths(out, values(KeyKind::Path));
    out.packages = values(KeyKind::Package);
    out.macros = values(KeyKind::Macro);
    out.flags = values(KeyKind::CompileCommand);
    return out;
  }
  // The kinds are apart from one another: the packages, macros and flags are copied on the pool while
  // the paths are copied and given their directories (each copy merges its parts into one map in
  // order, on one thread).
  tbb::parallel_invoke([&] { snapshot_paths(out, values(KeyKind::Path)); },
                       [&] { out.packages = values(KeyKind::Package); }, [&] { out.macros = values(KeyKind::Macro); },
                       [&] { out.flags = values(KeyKind::CompileCommand); });
  return out;
}

// The paths given, and the directories they are grouped under, into `out` (its other maps are left as
// they are).
void DictionaryManager::snapshot_paths(Dictionary& out, StringMap paths) const {

  // 1. The tree of absolute paths, separators normalised.
  DirectoryTree tree;
  for (const auto& [key, value] : paths) {
    const std::string normalized = normalize_path_separators(value);
    if (is_absolute(normalized)) tree.insert(normalized);
  }

  // 2. Directory keys, depth first.
  StringMap directories;
  uint64_t counter = 1;
  extract_directories(tree, 0, {}, {}, counter, directories, reserved_directories_);

  // 3. Each directory's text with a leading parent key replaced by the parent's text (one level), longest
  //    first; equal lengths by text, then key, so the search order never depends on map layout.
  struct Rewrite {
    std::string_view key;
    std::string text;
  };
  std::vector<Rewrite> rewrites;
  rewrites.reserve(directories.size());
  for (const auto& [key, text] : directories) {
    std::string resolved = text;
    if (text.size() > 1 && text.starts_with("$D")) {
      const std::string_view token = std::string_view(text).substr(0, text.find('/'));
      if (auto it = directories.find(token); it != directories.end()) {
        resolved = it->second + text.substr(token.size());
      }
    }
    rewrites.push_back({key, std::move(resolved)});
  }
  // 4. A path inside a keyed directory becomes the key and the rest of the path: the longest directory
  //    text that the value begins with, followed by '/' or the value's end (equal texts: the smallest
  //    key). The stored value must carry the directory's text byte for byte, so the key and the rest
  //    resolve back to exactly the stored value; a value that only matches once its separators are
  //    normalised stays as it is. Each value is looked up at its own '/' positions whose length some
  //    directory text has, so the work grows with the values, not with values times directories.
  if (!rewrites.empty()) {
    std::unordered_map<std::string_view, std::string_view> by_text;  // directory text -> smallest key
    std::vector<bool> has_length;
    for (const Rewrite& r : rewrites) {  // `directories` order: ascending key
      if (has_length.size() <= r.text.size()) has_length.resize(r.text.size() + 1, false);
      has_length[r.text.size()] = true;
      by_text.emplace(r.text, r.key);
    }
    for (auto& [key, value] : paths) {
      const std::string_view v = value;
      size_t len = std::min(v.size(), has_length.size() - 1);
      while (true) {  // candidate lengths from the longest down
        if (has_length[len] && (len == v.size() || v[len] == '/')) {
          if (auto it = by_text.find(v.substr(0, len)); it != by_text.end()) {
            value = std::string(it->second) + value.substr(len);
            break;
          }
        }
        if (len == 0) break;
        --len;
      }
    }
  }

  out.paths = std::move(paths);
  out.directories = std::move(directories);
}

}  // namespace ql::core::dictionary_manager
