-- Checked request streams for wrk, chosen by VEMO_BENCH_MODE:
-- admin:    every request logs in VEMO_BENCH_ACCOUNT with VEMO_BENCH_PASSWORD (administrator login).
-- register: every request registers a new phone (prefix VEMO_BENCH_RUN, then thread and counter).
-- login:    every request logs in the member VEMO_BENCH_PHONE with VEMO_BENCH_PASSWORD.
-- session:  every request is the administrator session check with the token VEMO_BENCH_TOKEN.
-- mix:      a fixed rotation of all of the above plus settings reads (see kMix), each connection
--           pausing VEMO_BENCH_DELAY_MS milliseconds between requests (default 0).
-- Answers that are not code 0 are counted and printed, so a refusal can never pass for speed.
local mode = os.getenv("VEMO_BENCH_MODE") or "admin"
local run = os.getenv("VEMO_BENCH_RUN") or tostring(os.time())
local phone = os.getenv("VEMO_BENCH_PHONE") or ""
local account = os.getenv("VEMO_BENCH_ACCOUNT") or "admin"
local password = os.getenv("VEMO_BENCH_PASSWORD") or "bench-secret1"
local token = os.getenv("VEMO_BENCH_TOKEN") or ""
local pause = tonumber(os.getenv("VEMO_BENCH_DELAY_MS") or "0") or 0

local json = {["Content-Type"] = "application/json"}
local authed = {["Content-Type"] = "application/json", ["token"] = token}

-- One rotation of the mixed traffic: mostly session checks and settings reads, a few logins and
-- registrations (each costs one or two bcrypt hashes, by far the dearest requests).
local kMix = {
  {"session", 120}, {"global", 40}, {"spread", 36}, {"admin", 2}, {"login", 1}, {"register", 1},
}
local rotation = {}
for _, entry in ipairs(kMix) do
  for _ = 1, entry[2] do table.insert(rotation, entry[1]) end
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
  -- Threads start at different points of the rotation, so the dear requests do not come in step.
  step = (id * 37) % #rotation
end

local function build(kind)
  if kind == "session" then
    return wrk.format("GET", "/vemo/admin/user/session", authed, "")
  elseif kind == "global" then
    return wrk.format("POST", "/vemo/admin/config/global/info", authed, "{}")
  elseif kind == "spread" then
    return wrk.format("POST", "/vemo/config/spread/info", authed, "{}")
  elseif kind == "admin" then
    return wrk.format("POST", "/vemo/admin/user/login", json,
                      string.format('{"account":"%s","password":"%s"}', account, password))
  elseif kind == "login" then
    return wrk.format("POST", "/vemo/web/member/login", json,
                      string.format('{"phone":"%s","password":"%s","deviceType":"bench"}', phone, password))
  else
    counter = counter + 1
    return wrk.format("POST", "/vemo/web/member/register", json,
                      string.format('{"phone":"b%s-%d-%d","password":"%s","deviceType":"bench"}', run, id,
                                    counter, password))
  end
end

-- Fixed requests are formatted once; only registrations differ from one request to the next.
local cache = {}
local function get(kind)
  if kind == "register" then return build(kind) end
  cache[kind] = cache[kind] or build(kind)
  return cache[kind]
end

function request()
  if mode == "mix" then
    step = step % #rotation + 1
    return get(rotation[step])
  end
  return get(mode)
end

if pause > 0 then
  function delay()
    return pause
  end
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
