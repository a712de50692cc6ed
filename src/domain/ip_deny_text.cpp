#include "domain/ip_deny_text.hpp"

#include <optional>

#include "platform/text.hpp"

namespace vemo {

namespace {

constexpr const char* kSudo = "/usr/bin/sudo";

std::string escapeDots(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '.') out += '\\';
    out += c;
  }
  return out;
}

void appendForwardedForTest(std::string& out, std::string_view pattern) {
  out += "if ($http_x_forwarded_for ~* \"(^|, )";
  out += pattern;
  out += "\") { return 404; }\n";
}

bool isOctet(std::string_view part) {
  if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
  int v = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v <= 255;
}

// The network nginx can read for a wildcard prefix of two or three whole numbers ("a.b.c" gives
// a.b.c.0/24, "a.b" a.b.0.0/16); none for any other prefix, which nginx would refuse.
std::optional<std::string> wildcardNetwork(std::string_view prefix) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = prefix.find('.', start);
    parts.push_back(prefix.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (auto p : parts) {
    if (!isOctet(p)) return std::nullopt;
  }
  if (parts.size() == 3) return std::string(prefix) + ".0/24";
  if (parts.size() == 2) return std::string(prefix) + ".0.0/16";
  return std::nullopt;
}

void appendRuleLines(std::string& out, std::string_view e) {
  if (e.empty() || !ipbRuleCharsAllowed(e)) return;
  if (e.find('*') == std::string_view::npos) {
    // A text that is no address would make nginx refuse the whole file; the header test is harmless.
    if (ipbIsAddress(e)) out += "deny " + std::string(e) + ";\n";
    if (std::string p = ipv6Prefix64(e); !p.empty()) out += "deny " + p + "::/64;\n";
    appendForwardedForTest(out, escapeDots(e) + "($|,)");
    return;
  }
  std::string f;
  for (char c : e) {
    if (c != '*') f += c;
  }
  if (f.ends_with('.')) f.pop_back();
  if (f.find('.') != std::string::npos) {
    if (auto network = wildcardNetwork(f)) out += "deny " + *network + ";\n";
  }
  appendForwardedForTest(out, escapeDots(f) + "\\.");
}

}  // namespace

std::string ipbNginxText(std::string_view folder, const std::vector<IpBlacklistRow>& rules, std::time_t now) {
  std::string out;
  out += "# ===== IP 封禁配置（由后台自动生成，请勿手改） =====\n";
  out += "# 用法：在用户前端 Nginx 的 location / 与 location /static/ 内各加一行：\n";
  out += "#   include ";
  out += folder;
  out += kIpbNginxFileName;
  out += ";\n";
  out += "# 注意：不要加在 /admin 相关 location 内，否则会连管理后台一起封禁。\n";
  out += "# 被封 IP 命中 deny 返回 403，error_page 将其伪装成 404（站点不存在），无任何封禁提示。\n";
  // A bare "error_page 403 =404;" takes "=404" for the page address and answers with a redirect to it,
  // which loops in a browser. The page named here is answered 404 before the access phase, so the
  // denied caller gets a plain 404 in whatever location the file is included.
  out += "error_page 403 =404 /ip_blacklist_404;\n";
  out += "if ($uri = /ip_blacklist_404) { return 404; }\n";
  for (const auto& rule : rules) {
    if (!rule.ip) continue;
    auto expiry = parseTimeStr(rule.expireTime);
    if (expiry && *expiry <= now) continue;
    appendRuleLines(out, trimBlanks(*rule.ip));
  }
  return out;
}

std::vector<std::vector<std::string>> ipbReloadAttempts(const std::string& nginx, bool root) {
  std::vector<std::vector<std::string>> attempts;
  if (root) attempts.push_back({nginx, "-s", "reload"});
  attempts.push_back({kSudo, "-n", nginx, "-s", "reload"});
  return attempts;
}

}  // namespace vemo
