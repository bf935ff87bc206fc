-- wrk script of bench/recipes' login table: post.lua (the JSON body in the file named by
-- KIVCGI_BENCH_BODY, the summary line), each request with one of the lines of the file
-- named by KIVCGI_BENCH_HEADERS: a login's headers ("Name: value", tab-separated), one
-- login per line, taken in turn (each thread from another line), so that the load is
-- spread over the accounts' processes.
dofile(debug.getinfo(1, "S").source:match("^@(.*/)") .. "post.lua")

local logins = {}
for line in io.lines(assert(os.getenv("KIVCGI_BENCH_HEADERS"))) do
    if line ~= "" then logins[#logins + 1] = line end
end
local requests = {}
local turn = 0
local started = 0

function setup(thread)
    thread:set("first", started)
    started = started + 1
end

function init(args)
    for i, line in ipairs(logins) do
        local headers = {["Content-Type"] = "application/json"}
        for field in line:gmatch("[^\t]+") do
            local name, value = field:match("^([^:]+):%s*(.*)$")
            if name then headers[name] = value end
        end
        requests[i] = wrk.format("POST", nil, headers, wrk.body)
    end
    turn = first or 0
end

function request()
    turn = turn + 1
    return requests[turn % #requests + 1]
end
