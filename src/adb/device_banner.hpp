#pragma once
// The identity a device announces in its CNXN: its product properties and
// the features it offers. No I/O here.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane {

// "[key]: [value]" lines as `getprop` prints them (CRLF or LF, values that
// hold brackets or colons); other lines are skipped.
std::map<std::string, std::string> parse_getprop(std::string_view output);

// A comma-separated features list, as `host-serial:S:features` answers it.
std::vector<std::string> split_features(std::string_view list);

// "device::ro.product.name=N;ro.product.model=M;ro.product.device=D;features=a,b"
// (a missing property is left empty), keeping only the features that name
// services carried byte for byte. Features that change the transport itself
// (several writes in flight per stream) are dropped, so the local server uses
// the flow control this endpoint speaks.
std::string device_banner(const std::map<std::string, std::string>& properties,
                          const std::vector<std::string>& features);

}  // namespace zorvane
