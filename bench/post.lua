-- An empty POST; the target answers it without reading anything else.
wrk.method = "POST"
wrk.body = ""
wrk.headers["Content-Type"] = "application/json"
