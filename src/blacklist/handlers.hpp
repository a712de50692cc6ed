#pragma once

// The request handlers of this area, for the route table (src/app/route_table.cpp).

#include "platform/http.hpp"

namespace vemo {

namespace blacklist {
void handleAdd(Request& req, Response& res);
void handleDelete(Request& req, Response& res);
void handleList(Request& req, Response& res);
void handleNginx(Request& req, Response& res);
void handleSetStatus(Request& req, Response& res);
void handleSetStatusByIp(Request& req, Response& res);
}  // namespace blacklist

}  // namespace vemo
