-- Checkout-then-checkin churn: every checkout is from a machine never seen before, and
-- each lease it gets is checked in by the next request that the thread sends.
-- wrk -s bench/churn.lua URL -- <product> [<machine name prefix>, for wrks run side by side]
local counter = 0

function setup(thread)
  thread:set("tid", counter)
  counter = counter + 1
end

local product = "bench"
local prefix = "churn-"
local serial = 0
local pending = {}

function init(args)
  product = args[1] or product
  prefix = args[2] or prefix
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/json"
end

function request()
  local id = table.remove(pending)
  if id then
    return wrk.format(nil, "/v1/checkin", nil, '{"lease_id":"' .. id .. '","pid":"1"}')
  end
  serial = serial + 1
  local machine = prefix .. tostring(tid or 0) .. "-" .. serial
  return wrk.format(nil, "/v1/checkout", nil,
    '{"product":"' .. product .. '","user":"bench","machine_id":"' .. machine ..
    '","pid":"1","client_time":"2026-01-01T00:00:00Z"}')
end

function response(status, headers, body)
  local id = body:match('"lease_id":"([^"]+)"')
  if id then table.insert(pending, id) end
end
