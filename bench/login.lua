-- Administrator login with the credentials from VEMO_BENCH_ACCOUNT / VEMO_BENCH_PASSWORD. Answers that
-- are not a successful login are counted and printed, so a refused login can never pass for speed.
local account = os.getenv("VEMO_BENCH_ACCOUNT") or "admin"
local password = os.getenv("VEMO_BENCH_PASSWORD") or ""

wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = string.format('{"account":"%s","password":"%s"}', account, password)

local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  failed = 0
end

function response(status, headers, body)
  if status ~= 200 or not string.find(body, '"code":0', 1, true) then
    failed = failed + 1
  end
end

function done(summary, latency, requests)
  local total = 0
  for _, t in ipairs(threads) do
    total = total + t:get("failed")
  end
  io.write(string.format("Failed logins: %d\n", total))
end
