-- wrk script of bench/recipes: every request POSTs the JSON body in the file named by
-- KIVCGI_BENCH_BODY, logged in with the Authorization values in KIVCGI_BENCH_AUTH (one per
-- line), taken in turn; the run ends with one machine-readable line.
local file = assert(io.open(assert(os.getenv("KIVCGI_BENCH_BODY")), "rb"))
local body = file:read("*a")
file:close()
local auths = {}
for line in assert(os.getenv("KIVCGI_BENCH_AUTH")):gmatch("[^\n]+") do
    auths[#auths + 1] = line
end
local counter = 0

function setup(thread)
    thread:set("offset", #auths > 0 and counter % #auths or 0)
    counter = counter + 1
end

function init(args)
    turn = offset or 0
end

function request()
    turn = turn + 1
    local headers = {["Content-Type"] = "application/json",
                     ["Authorization"] = auths[turn % #auths + 1]}
    return wrk.format("POST", nil, headers, body)
end

done = function(summary, latency, requests)
    local e = summary.errors
    io.write(string.format(
        "KIVCGI requests=%d duration_us=%d errors=%d non2xx=%d mean_us=%.1f p50_us=%d p99_us=%d\n",
        summary.requests, summary.duration, e.connect + e.read + e.write + e.timeout, e.status,
        latency.mean, latency:percentile(50), latency:percentile(99)))
end
