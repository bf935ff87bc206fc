-- wrk script of examples/fastcgi/bench-rps: every request is the same POST of one request
-- envelope, getDeviceInfo under 2.0 (the handler builds its result with Jansson).
wrk.method = "POST"
wrk.body = '{"apiVersion": "2.0", "method": "getDeviceInfo"}'
wrk.headers["Content-Type"] = "application/json"
