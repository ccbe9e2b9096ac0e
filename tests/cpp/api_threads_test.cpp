#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "api.hpp"

namespace {

// An application log that copies files and warns about disks: its repeated lines become references.
std::string app_log(int lines) {
  std::string s;
  for (int i = 0; i < lines; ++i) {
    const std::string vol = "/srv/data/volumes/vol_" + std::to_string(i % 23);
    s += "2024-05-01 10:" + std::to_string(10 + i % 50) + ":" + std::to_string(10 + i * 13 % 50) + " INFO  [worker-" +
         std::to_string(i % 6) + "] c.e.jobs.Sync - copied " + vol + "/segments/part-" + std::to_string(10000 + i % 301) +
         ".bin to /mnt/backup/vol_" + std::to_string(i % 23) + "\nWARN [monitor] c.e.health.Probe - disk " + vol +
         " is above " + std::to_string(80 + i % 7) + "% full\n";
  }
  return s;
}

std::string system_log(int lines) {
  std::string s;
  for (int i = 0; i < lines; ++i) {
    s += "Dec 14 10:" + std::to_string(10 + i % 50) + ":" + std::to_string(10 + i * 7 % 50) + " web-" +
         std::to_string(i % 8) + " sshd[" + std::to_string(1000 + i) + "]: Accepted publickey for deploy from 10.0." +
         std::to_string(i % 250) + "." + std::to_string(i * 3 % 250) + " port 22 ssh2\n";
  }
  return s;
}

// A document with its processing time left out: the one field two calls on the same text may differ in.
std::string untimed(std::string doc) {
  const std::string field = "\"processing_time_ms\":";
  const size_t at = doc.find(field);
  if (at == std::string::npos) return doc;
  const size_t digits = at + field.size();
  size_t end = digits;
  while (end < doc.size() && doc[end] >= '0' && doc[end] <= '9') ++end;
  return doc.replace(digits, end - digits, "0");
}

// Two calls at once share the plugins, the pool and every cache the process keeps: each must still give
// the document it gives alone, and that document must restore its own text. Pairs on the parallel road
// (both of 1 MiB or more), on the sequential road, and one of each.
TEST(ApiThreads, TwoCallsAtOnceGiveTheDocumentsOfLoneCalls) {
  const std::string big_app = app_log(6000);
  const std::string big_sys = system_log(12000);
  ASSERT_GE(big_app.size(), size_t{1} << 20);
  ASSERT_GE(big_sys.size(), size_t{1} << 20);
  const std::string small_app = app_log(300);
  const std::string small_sys = system_log(800);
  const std::array<std::array<const std::string*, 2>, 3> pairs{
      {{&big_app, &big_sys}, {&small_app, &small_sys}, {&big_app, &small_sys}}};
  for (const auto& pair : pairs) {
    std::array<std::string, 2> alone;
    for (size_t k = 0; k < 2; ++k) {
      const ql::api::CallResult doc = ql::api::compress(*pair[k]);
      ASSERT_TRUE(doc.ok) << doc.text;
      ASSERT_NE(doc.text.find("\"processing_time_ms\":"), std::string::npos);
      alone[k] = untimed(doc.text);
    }
    for (int round = 0; round < 3; ++round) {
      std::array<ql::api::CallResult, 2> docs;
      std::array<ql::api::CallResult, 2> restored;
      std::vector<std::thread> threads;
      for (size_t k = 0; k < 2; ++k) {
        threads.emplace_back([&, k] {
          docs[k] = ql::api::compress(*pair[k]);
          restored[k] = ql::api::decompress(docs[k].text);
        });
      }
      for (auto& t : threads) t.join();
      for (size_t k = 0; k < 2; ++k) {
        const std::string where = "text " + std::to_string(k) + " of " + std::to_string(pair[k]->size()) +
                                  " bytes, round " + std::to_string(round);
        ASSERT_TRUE(docs[k].ok) << docs[k].text;
        EXPECT_EQ(untimed(docs[k].text), alone[k]) << where;
        ASSERT_TRUE(restored[k].ok) << restored[k].text;
        EXPECT_TRUE(restored[k].text == *pair[k]) << where;
      }
    }
  }
}

// Four calls at once, two on each road, share the pool's workers and the heaps' releases: each still gives
// its lone document, which restores its text.
TEST(ApiThreads, FourCallsAtOnceGiveTheDocumentsOfLoneCalls) {
  const std::array<std::string, 4> texts{app_log(6000), system_log(12000), app_log(300), system_log(800)};
  std::array<std::string, 4> alone;
  for (size_t k = 0; k < texts.size(); ++k) {
    const ql::api::CallResult doc = ql::api::compress(texts[k]);
    ASSERT_TRUE(doc.ok) << doc.text;
    alone[k] = untimed(doc.text);
  }
  for (int round = 0; round < 2; ++round) {
    std::array<ql::api::CallResult, 4> docs;
    std::array<ql::api::CallResult, 4> restored;
    std::vector<std::thread> threads;
    for (size_t k = 0; k < texts.size(); ++k) {
      threads.emplace_back([&, k] {
        docs[k] = ql::api::compress(texts[k]);
        restored[k] = ql::api::decompress(docs[k].text);
      });
    }
    for (auto& t : threads) t.join();
    for (size_t k = 0; k < texts.size(); ++k) {
      const std::string where = "text " + std::to_string(k) + ", round " + std::to_string(round);
      ASSERT_TRUE(docs[k].ok) << docs[k].text;
      EXPECT_EQ(untimed(docs[k].text), alone[k]) << where;
      ASSERT_TRUE(restored[k].ok) << restored[k].text;
      EXPECT_TRUE(restored[k].text == texts[k]) << where;
    }
  }
}

}  // namespace
