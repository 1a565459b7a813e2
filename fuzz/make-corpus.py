#!/usr/bin/env python3
"""Writes the seed inputs of every fuzz target, built from the formats the lane speaks,
into <out>/<target>/ (one file per seed). Usage: make-corpus.py OUT_DIR"""
import json
import os
import sys


def write(out, target, seeds):
    d = os.path.join(out, target)
    os.makedirs(d, exist_ok=True)
    for i, s in enumerate(seeds):
        if isinstance(s, str):
            s = s.encode()
        with open(os.path.join(d, "seed%03d" % i), "wb") as f:
            f.write(s)


# ---- card reader: STX, length (2), response, data, LRC of everything after STX ----

def lrc(b):
    x = 0
    for v in b:
        x ^= v
    return x


def answer(response, data):
    body = bytes([len(data) + 3 >> 8 & 0xff, len(data) + 3 & 0xff, response]) + data
    return bytes([0x02]) + body + bytes([lrc(body)])


def bcd(v):
    return (v // 10 % 10) << 4 | v % 10


def when(d, mo, y, h, mi, s):
    return bytes([bcd(d), bcd(mo), bcd(y // 100), bcd(y % 100), bcd(h), bcd(mi), bcd(s)])


OK = bytes.fromhex("000000")
MID = bytes.fromhex("0011223344556677")
TID = bytes.fromhex("8899aabb")
CARD = bytes.fromhex("6032984012345678")


def card_record(card_type=2, date=when(15, 3, 2024, 10, 30, 5)):
    return (OK + bytes([card_type]) + MID + TID + date + CARD + (5000).to_bytes(4, "big") +
            (15000).to_bytes(4, "big") + (7).to_bytes(4, "big") + bytes(range(20)))


def qr_record():
    return (OK + bytes([9]) + MID + TID + when(1, 1, 2025, 0, 0, 0) + bytes([1]) + (5000).to_bytes(4, "big") +
            bytes(range(22)) + bytes(range(36)) + bytes([0, 0xee, 0xff]))


def reader_seeds():
    return [
        answer(0, OK + MID + TID),                                          # initialise
        answer(0, OK + bytes([2]) + CARD + (20000).to_bytes(4, "big")),     # check balance
        answer(0, card_record()),                                           # deduct
        answer(0, card_record(card_type=5, date=when(29, 2, 2024, 23, 59, 59))),
        answer(0, qr_record()),                                             # QR payment record
        answer(0, bytes.fromhex("011004") + bytes([2]) + CARD),             # not enough balance
        answer(0, bytes.fromhex("011010") + bytes([2]) + CARD + bytes([0]) + (5000).to_bytes(4, "big")),
        answer(2, b""),                                                     # response 2
        answer(0, card_record(date=when(31, 2, 2024, 10, 0, 0))),           # no such day
        answer(0, card_record()[:30]),                                      # cut short
        answer(0, card_record())[:-1] + b"\x00",                            # wrong LRC
        b"\x02\x00\x03",
        b"00112233445566778899AABBCCDDEEFF",                                # reader key text
        bytes([0x02, 0xff, 0xff, 0x00]) + OK,                               # length far beyond the bytes
        FF,
    ]


# ---- QR scanner: (time since previous report in 4 ms steps, 8-byte boot report)... ----

def key_code(ch):
    if ch.isalpha():
        return 4 + ord(ch.upper()) - ord("A")
    return 39 if ch == "0" else 30 + ord(ch) - ord("1")


def typed(text, shift=True, step=2):
    out = b""
    for ch in text:
        mod = 0x02 if shift and ch.isalpha() else 0
        out += bytes([step, mod, 0, key_code(ch), 0, 0, 0, 0, 0])
        out += bytes([step, 0, 0, 0, 0, 0, 0, 0, 0])  # released
    return out


def qr_seeds():
    quiet = bytes([255, 0, 0, 0, 0, 0, 0, 0, 0])
    return [
        typed("TKT0001") + quiet,
        typed("tkt0002", shift=False) + quiet + typed("AB") + quiet + typed("XYZ123"),
        typed("A1") + bytes([1, 0x20, 0, 0x2c, 0, 0, 0, 0, 0]) + typed("B2") + quiet,  # right shift, space
        typed("QRCODE", step=80),                                                     # gaps near the limit
    ]


# ---- cloud replies: operation, HTTP status, body ----

IMAGE = {"license_plate": "http://127.0.0.1/p.jpg", "vehicle": "http://127.0.0.1/v.jpg", "face": ""}


def cloud(code=200, data=None, message="success", **extra):
    j = {"code": code, "status": 1, "message": message}
    if data is not None:
        j["data"] = data
    j.update(extra)
    return json.dumps(j)


def cloud_seeds():
    lpr = {"transaction_id": "TRX-0001", "plate_number": "B1234XYZ", "lpr_data": "LPR-1", "lpr_detected": 1,
           "is_member": 0, "is_membership": 0, "member_name": "Budi", "image": IMAGE}
    gate_in = {"ticket_id": "TKT0001", "plate_number": "B1234XYZ", "in_date": "2024-03-15 10:30:05",
               "card_balance_status": 1, "image": IMAGE}
    rate = {"plate_number": "B1234XYZ", "in_date": "2024-03-15T10:30:05.123Z", "out_date": "2024-03-15T12:00:00Z",
            "parking_rate": 5000, "amount_fine": "0", "ewallet_balance": "20000.50", "qris_value": "00020101",
            "transaction_id": "TRX-0001", "ewallet_name": "MANDIRI", "member_name": None, "image": IMAGE}
    seeds = [
        ("login", 200, json.dumps({"status": 1, "token": "tok", "message": "ok"})),
        ("login", 401, json.dumps({"status": 0, "message": "wrong password"})),
        ("check-lpr-in", 200, cloud(111, lpr)),
        ("check-lpr-out", 200, cloud(200, dict(lpr, lpr_detected="yes"))),
        ("check-lpr-in", 500, cloud(500, None, "down")),
        ("gate-in", 200, cloud(200, gate_in)),
        ("gate-in", 200, cloud(200, {"ticket_id": "TKT0001"})),
        ("cancel-gate-in", 200, cloud(200, {})),
        ("check-parking-rates", 200, cloud(200, rate)),
        ("check-parking-rates", 200, cloud(200, dict(rate, parking_rate="1e400", in_date=7))),
        ("gate-out", 200, cloud(200, {"transaction_id": "TRX-0001"})),
        ("generate-qris", 200, cloud(200, {"qris_value": "00020101021226"})),
        ("check-xendit-status", 200, json.dumps({"code": 200, "status": 1, "message": "PAID"})),
        ("ask-help", 200, cloud(200, {})),
        ("member-lock", 200, cloud(200, {})),
        ("gate-response", 200, cloud(200, {})),
        ("tracking", 200, cloud(200, {})),
        ("send-log", 200, json.dumps({"status": True, "message": "ok"})),
        ("gate-out", 502, "<html>Bad Gateway</html>"),
        ("gate-in", 200, "[1, 2, {\"code\": 200}]"),
        ("check-parking-rates", 200, '{"code": 200, "data": %s}' % nested(100000)),
        ("check-lpr-in", 200, '{"code": 111, "data": {"image": %s}}' % nested(65)),
    ]
    return ["%s\n%d\n%s" % s for s in seeds] + [b"gate-out\n200\n" + FF]


# ---- gate list ----

def gate_object(gate_id, kind):
    props = {
        "pinout_loop1": "17", "pinout_loop2": "27", "pinout_limit_up": "22", "pinout_limit_down": "23",
        "pinout_relay1": "5", "pinout_relay2": "6", "pinout_relay3": "13", "pinout_relay4": "19",
        "pinout_relay5": "26", "pinout_emergency": "24", "pinout_ticket": "25", "qr_endpoint": "129",
        "qr_vid": "1155", "qr_pid": "22352", "payment_key": "00112233445566778899aabbccddeeff",
        "payment_port": "/dev/ttyUSB0", "loop2_debouncing_time": "500", "printer_vid": "1046",
        "printer_pid": "20497", "bridge_url": "http://127.0.0.1:8001", "gate_lock_state": "unlock",
        "ui_base_url": "http://127.0.0.1:3000", "webserver_base_url": ":8080", "check_lpr_delay": "300",
        "max_opened_gate_duration": "60", "max_life_cycle_duration": "120", "relay_open_duration": "300",
        "relay_close_duration": "300", "ip": "http://127.0.0.1:9000", "zivarar_delay_check_xendit": "2",
        "dark_mode": "18:00-06:00", "show_ads": "true", "ads_width": "640", "ads_height": "480",
        "timed_ads_url": ["a.jpg", "b.jpg"], "sample_rate": "48000", "frame_size": 480, "input_gain": "20.5",
        "restart_fe_delay": "x3",
    }
    return {"id": 1, "gate_id": gate_id, "name": "Pintu 1", "type": kind, "vehicle_type": "MOBIL",
            "has_gate_response": 1, "location_id": 7, "location_name": "Mall", "property_list": props}


def gate_list_seeds():
    good = gate_object("G01", "in")
    bad = gate_object("G02", "out")
    bad["property_list"].update({"pinout_loop1": "99", "qr_vid": "-1", "check_lpr_delay": "3e2"})
    bad["type"] = ["in"]
    return [
        cloud(200, {"gate_list": [good]}),
        cloud(200, {"gate_list": [bad, good, None, 5]}),
        cloud(200, {"gate_list": [{"gate_id": "G03", "property_list": {}}]}),
        cloud(200, {"gate_list": {}}),
        cloud(200, {"gate_list": [{"gate_id": "G01", "type": "in", "property_list": []}]}).replace(
            '"property_list": []', '"property_list": ' + nested(300000)),
        FF,
    ]


# ---- command server: "METHOD path", Content-Type, Authorization, body ----

def command_seeds():
    img = {"license_plate": "p", "vehicle": "v", "face": "f"}
    reqs = [
        ("POST", "/api/v1/gate/set_state", {"gate_id": "G01", "state": "open", "reason": "operator",
                                           "plate_number": "B1", "in_date": "d", "out_date": "d",
                                           "member_name": "", "image": img}),
        ("POST", "/api/v1/gate/set_lpr", {"transaction_id": "T", "plate_number": "B1", "lpr_data": "x",
                                         "lpr_detected": 1, "is_member": 0, "is_membership": 0}),
        ("POST", "/api/v1/gate/set_nfc", {"status": 1, "raw": "00ff", "card_type": "2", "card_number": "6032"}),
        ("POST", "/api/v1/gate/set_nfc_status", {"status": 0}),
        ("POST", "/api/v1/gate/set_parking_rate", {"parking_rate": "5000.50", "amount_fine": "0", "qris_value": "q",
                                                  "in_date": "d", "out_date": "d", "plate_number": "B1",
                                                  "lpr_data": "", "image": img, "transaction_id": "T",
                                                  "generate_qris": True}),
        ("POST", "/api/v1/gate/reset_transaction", {"gate_id": "G01"}),
        ("GET", "/api/v1/gate/logger", {"date_since": "2024-01-01", "hour_since": "00:00",
                                        "date_until": "2024-01-02", "hour_until": "00:00", "tag": "GPIO"}),
        ("GET", "/api/v1/gate/ping", None),
        ("POST", "/api/v1/gate/set_lock_state", {"state": "lock"}),
        ("POST", "/api/v1/gate/restart_service", None),
        ("GET", "/api/v1/gate/get_gate_state", None),
        ("GET", "/api/v1/gate/version", None),
        ("POST", "/api/v1/gate/ota", {"ota_url": "http://127.0.0.1/zivarar"}),
        ("GET", "/api/v1/gate/is-rollbackable", None),
        ("POST", "/api/v1/gate/rollback", None),
        ("POST", "/api/v1/gate/cv_loop_event", {"loop_status": "detected", "loop_type": "loop1"}),
        ("POST", "/api/v1/gate/cv_loop_state", {"loop1_state": True, "loop2_state": False}),
        ("POST", "/api/v1/gate/update-property", {"type": "gate", "location_id": 7, "data": {
            "gate_id": "G01", "max_opened_gate_duration": "60", "gate_lock_state": "lock", "ho_gate": "true",
            "show_ads": "false", "ads_width": "x", "pinout_loop1": "17", "qr_vid": "1155",
            "relay_open_duration": "300", "dark_mode": None}}),
        ("POST", "/api/v1/gate/check-vehicle-lock", {"is_lock": True}),
        ("POST", "/api/v1/intercom/signaling", {"sdp": "v=0\r\n"}),
        ("GET", "/API/V1/Gate/Zivarar-Version/", None),
        ("DELETE", "/api/v1/gate/ping", None),
    ]
    seeds = []
    for method, path, body in reqs:
        text = json.dumps(body) if body is not None else ""
        seeds.append("%s %s\napplication/json; charset=utf-8\nBearer fuzz-token\n%s" % (method, path, text))
    seeds.append("POST /api/v1/gate/set_state\ntext/plain\nBearer fuzz-token\n{}")
    seeds.append("POST /api/v1/gate/set_state\napplication/json\nBearer wrong\n{}")
    seeds.append("POST /api/v1/gate/set_nfc\napplication/json\nbearer fuzz-token\n{\"status\": \"1\"}")
    seeds.append("POST /api/v1/gate/set_lpr\napplication/json\nBearer fuzz-token\n" + nested(30000))
    seeds.append(b"POST /api/v1/gate/set_lpr\napplication/json\nBearer fuzz-token\n" + FF[:65536])
    return seeds


# ---- config.yaml (first byte: 'y' YAML, 'j' JSON) ----

def config_seeds():
    return [
        "y" + "base_url: http://127.0.0.1:9000\nuser_name: gate01\npassword: \"p@ss: w#rd\"\ntimeout: 10\n"
              "renew_rate: 3600\nlocation: 7\ngate: G01\ncommand_token: abc\n",
        "y" + "base_url: http://127.0.0.1\ntimeout: ten\n",
        "y" + "- a\n- b\n",
        "y" + "gate: 0017\npassword: yes\nuser_name: ~\nlocation: 0x10\n",
        "j" + json.dumps({"BaseUrl": "http://127.0.0.1", "UserName": "u", "Password": "p", "Timeout": 5,
                          "RenewRate": 0, "Location": 7, "Gate": "G01"}),
        "y" + "gate: p004tio\r",                                   # a lone CR read back different once
        "y" + "password: pw\rgate: G7\rnote: x\r",
        "j" + json.dumps({"Gate": "a\rb\tc", "Password": "\u0001"}),
        "j" + "[" * 100000 + "]" * 100000,
    ]


# ---- the companion program's socket answers ----

def service2_seeds():
    return [
        json.dumps({"status": True, "message": "ok", "data": {"version": "1.0.0", "state": "idle",
                                                              "csv_state": "busy", "gate_type": "out"}}),
        json.dumps({"status": "true", "data": []}),
        "{\"status\": true, \"data\": {\"state\": ",
        '{"status": true, "data": %s}' % nested(500),
        FF[:1024],
    ]


# ---- the update server's version files and the version record ----

def version_seeds():
    md5 = "9e107d9d372bb6826bd81d3542a419d6"
    sha = "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592"
    return [
        "v" + "1.31.0\nhttp://127.0.0.1:8000/zivarar/1.31.0/zivarar\n" + md5 + "\n",
        "v" + "1.31.0\r\nhttp://127.0.0.1:8000/z\r\n" + md5,
        "v" + "1.31.0\nonly two lines\n",
        "f" + " 2.1.0 \nhttp://127.0.0.1:8000/vorel-frontend/2.1.0/vorel-frontend\n" + sha + "\n" + sha + "\n",
        "f" + "2.1.0\nhttp://127.0.0.1/fe\n" + sha + "\nnot a digest\n",
        "r" + 'zivarar_current_version="1.30.0"\n\tzivarar_ota_version="1.31.0"\n\tfe_current_version="2.0.0"\n'
              '\tfe_ota_version="2.1.0"\n\t',
        "r" + '# note\nfe_ota_version = " 2.1.0 "\nzivarar_current_version=""1.30.0\nno equals sign\n',
        "r",
        b"v" + FF,
        b"r" + FF,
    ]


# ---- hostile inputs every parser must refuse without harm: deep nesting, a megabyte of
# bytes that are no text, length fields far beyond what follows ----

FF = b"\xff" * (1 << 20)


def nested(depth):
    return "[" * depth + "]" * depth


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    write(out, "reader_frame_fuzz", reader_seeds())
    write(out, "qr_reports_fuzz", qr_seeds())
    write(out, "cloud_reply_fuzz", cloud_seeds())
    write(out, "gate_list_fuzz", gate_list_seeds())
    write(out, "command_request_fuzz", command_seeds())
    write(out, "config_fuzz", config_seeds())
    write(out, "service2_reply_fuzz", service2_seeds())
    write(out, "version_files_fuzz", version_seeds())


if __name__ == "__main__":
    main()
