-- A member request as nginx forwards it: the caller's address in X-Forwarded-For, an empty JSON body.
wrk.method = "POST"
wrk.body = "{}"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-Forwarded-For"] = "203.0.113.7"
