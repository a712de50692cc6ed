#pragma once

// The request handlers of this area, for the route table (src/app/route_table.cpp).

#include "platform/http.hpp"

namespace vemo {

namespace removal {
void handleBatchDelete(Request& req, Response& res);
void handleClearAllData(Request& req, Response& res);
void handleDelete(Request& req, Response& res);
}  // namespace removal

}  // namespace vemo
