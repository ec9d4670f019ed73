-- Heartbeats cycling over existing leases.
-- wrk -s bench/heartbeat.lua URL -- <file of "lease_id pid" lines>
-- Each wrk thread starts at its own offset in the list and walks it in a circle.
local counter = 0
local threads = {}

function setup(thread)
  thread:set("tid", counter)
  counter = counter + 1
  table.insert(threads, thread)
end

local bodies = {}
local i = 1

function init(args)
  for line in io.lines(args[1]) do
    local id, pid = line:match("^(%S+)%s+(%S+)$")
    if id then
      bodies[#bodies + 1] = '{"lease_id":"' .. id .. '","pid":"' .. pid .. '"}'
    end
  end
  i = ((tid or 0) * 7919) % #bodies + 1
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/json"
end

function request()
  local body = bodies[i]
  i = i % #bodies + 1
  return wrk.format(nil, "/v1/heartbeat", nil, body)
end
