// A route capability file's text. An accepted one is written back as JSON and must read back equal.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/plugin_config_loader/types.hpp"
#include "harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ql::fuzz::CaseMeter meter(size);
  namespace pcl = ql::core::plugin_config_loader;
  auto capability = pcl::parse_run_route_capability(text);
  if (!capability) return 0;
  const std::string json = pcl::run_route_capability_to_json(*capability);
  auto again = pcl::parse_run_route_capability(json);
  ql::fuzz::check(again.has_value(), "a written capability is refused", again ? json : again.error() + "\n" + json);
  ql::fuzz::check(*again == *capability, "a written capability reads back different", json);
  return 0;
}
