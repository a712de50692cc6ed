-- Logins and registrations, chosen by VEMO_BENCH_MODE:
-- admin:    every request logs in VEMO_BENCH_ACCOUNT with VEMO_BENCH_PASSWORD (administrator login).
-- register: every request registers a new phone (prefix VEMO_BENCH_RUN, then thread and counter).
-- login:    every request logs in the member VEMO_BENCH_PHONE with VEMO_BENCH_PASSWORD.
-- Answers that are not code 0 are counted and printed, so a refusal can never pass for speed.
local mode = os.getenv("VEMO_BENCH_MODE") or "admin"
local run = os.getenv("VEMO_BENCH_RUN") or tostring(os.time())
local phone = os.getenv("VEMO_BENCH_PHONE") or ""
local account = os.getenv("VEMO_BENCH_ACCOUNT") or "admin"
local password = os.getenv("VEMO_BENCH_PASSWORD") or "bench-secret1"

wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
if mode == "login" then
  wrk.body = string.format('{"phone":"%s","password":"%s","deviceType":"bench"}', phone, password)
elseif mode == "admin" then
  wrk.body = string.format('{"account":"%s","password":"%s"}', account, password)
end

local threads = {}
local next_id = 0

function setup(thread)
  next_id = next_id + 1
  thread:set("id", next_id)
  table.insert(threads, thread)
end

function init(args)
  failed = 0
  counter = 0
end

function request()
  if mode ~= "register" then
    return wrk.format()
  end
  counter = counter + 1
  local body = string.format('{"phone":"b%s-%d-%d","password":"%s","deviceType":"bench"}', run, id, counter,
                             password)
  return wrk.format(nil, nil, nil, body)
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
  io.write(string.format("Failed answers: %d\n", total))
end
