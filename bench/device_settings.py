#!/usr/bin/python3
# Floor (c) of the fresh-process benchmark: the benchmark's part of the device-settings API
# written the way one would without the library, as a Python 3 CGI script with the json
# module. For the benchmark's requests it answers byte for byte like the library.
import grp
import json
import os
import pwd
import sys

GROUPS = (("admin", 4), ("operator", 3), ("viewer", 2))


def access_level():
    try:
        user = pwd.getpwuid(os.geteuid()).pw_name
    except KeyError:
        return 0
    if user == "anonymous":
        return 1
    for name, level in GROUPS:
        try:
            if user in grp.getgrnam(name).gr_mem:
                return level
        except KeyError:
            pass
    return 0


def device_info(major):
    if major == 1:
        return {"model": "KV-200", "serialNumber": "KV200-0042-7781", "firmwareVersion": "3.4.1"}
    return {"model": "KV-200", "serialNumber": "KV200-0042-7781",
            "firmware": {"version": "3.4.1", "build": 1187}, "interfaces": ["eth0", "wlan0"]}


def answer(request):
    method = request.get("method")
    version = request.get("apiVersion", "")
    major = 1 if version.split(".")[0] == "1" else 2
    level = access_level()
    if method == "getSupportedVersions":
        major = 2
        data = {"apiVersions": ["1.3", "2.0"]}
    elif method == "getDeviceInfo":
        data = device_info(major)
    elif method == "echo" or (method == "setSettings" and level >= 3):
        data = request.get("params", {})
    else:
        raise ValueError(method)
    reply = {"apiVersion": "1.3" if major == 1 else "2.0"}
    if "context" in request:
        reply["context"] = request["context"]
    reply["method"] = method
    reply["data"] = data
    return reply


def main():
    if os.environ.get("REQUEST_METHOD") != "POST":
        return 1
    length = int(os.environ["CONTENT_LENGTH"])
    request = json.loads(sys.stdin.buffer.read(length))
    if isinstance(request, list):
        reply = [answer(element) for element in request]
    else:
        reply = answer(request)
    text = json.dumps(reply, ensure_ascii=False)
    sys.stdout.write("Status: 200 OK\r\nContent-Type: application/json\r\n\r\n" + text + "\r\n")
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
