#pragma once

// This instance's nginx deny file: written from the active rules, then nginx asked to reload.

#include <optional>
#include <string>

namespace vemo {

struct ipbNginxConf {
  std::string path;
  std::string content;
};

struct IpbGenerated {
  ipbNginxConf conf;
  std::optional<std::string> error;
};

// The nginx program: NGINX_PATH, else the first existing of the usual install paths.
std::string ipbNginxPath();

// Reads the active rules, builds the deny file and writes it whole (nginx never reads half a file, and a
// failure leaves the old one as it was); the error text on failure.
IpbGenerated ipbGenerateNginxConf();

// Asks nginx to reload; failures are logged only.
void ipbReloadNginx();

// Regenerates the file and, when that worked, reloads nginx; generation errors are dropped. Then tells
// the other instances, whose files follow the table too.
void ipbRegenerateNginxSilently();

}  // namespace vemo
