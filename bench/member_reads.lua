-- Authenticated member reads: every request carries the next session token of VEMO_BENCH_TOKENS (one per
-- line), so the requests spread over all members. Answers that are not code 0 are counted and printed, so
-- a refusal can never pass for speed.
local tokens = {}
for line in io.lines(os.getenv("VEMO_BENCH_TOKENS")) do
  if line ~= "" then
    table.insert(tokens, line)
  end
end

wrk.method = "POST"
wrk.body = "{}"
wrk.headers["Content-Type"] = "application/json"

local threads = {}
local next_id = 0

function setup(thread)
  next_id = next_id + 1
  thread:set("id", next_id)
  table.insert(threads, thread)
end

function init(args)
  failed = 0
  counter = id * 7919
end

function request()
  counter = counter + 1
  wrk.headers["token"] = tokens[counter % #tokens + 1]
  return wrk.format()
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
