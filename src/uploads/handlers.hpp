#pragma once

// The request handlers of this area, for the route table (src/app/route_table.cpp).

#include "platform/http.hpp"

namespace vemo {

namespace uploads {
void handleImageUpload(Request& req, Response& res);
void handleMsgSend(Request& req, Response& res);
}  // namespace uploads

}  // namespace vemo
