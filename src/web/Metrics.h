// Metrics: the server's figures in the Prometheus text format ("/metrics").
// The order counters are rebuilt from the order log at start, so they
// survive restarts; the per-writer counters and the uploads count since the
// server started.
#pragma once

#include <string>
#include <string_view>

namespace Metrics {

std::string text();
// A label value with backslash, quote and line end escaped, in quotes.
std::string labelValue(std::string_view value);

}  // namespace Metrics
