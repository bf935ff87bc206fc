-- wrk script: every request POSTs the JSON body in the file named by KIVCGI_BENCH_BODY, and
-- the run ends with one machine-readable line for bench/run.
local file = assert(io.open(assert(os.getenv("KIVCGI_BENCH_BODY")), "rb"))
wrk.method = "POST"
wrk.body = file:read("*a")
file:close()
wrk.headers["Content-Type"] = "application/json"

done = function(summary, latency, requests)
    local e = summary.errors
    io.write(string.format("KIVCGI requests=%d duration_us=%d errors=%d non2xx=%d\n",
        summary.requests, summary.duration, e.connect + e.read + e.write + e.timeout,
        e.status))
end
