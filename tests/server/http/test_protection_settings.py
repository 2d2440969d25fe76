# The protection's settings from the page (POST /api/protection/watchdog, .../watchdog/delay, .../temperature):
# the writes' refusals, good settings as SCPI then reads them, values outside the ranges (400, nothing changed),
# the administrator's settings tightened but never loosened (409), a board without a temperature reading (422).
import pytest

WDOG = "/api/protection/watchdog"
DELAY = "/api/protection/watchdog/delay"
TEMP = "/api/protection/temperature"
ROUTES = [(WDOG, {"on": True}), (DELAY, {"delay_s": 30}), (TEMP, {"temperature_limit_c": 60})]


def settings(server):
    """The protection's settings as an SCPI client reads them, and its error queue's head."""
    return server.scpi("OUTP:PROT:WDOG?;WDOG:DEL?;:OUTP:PROT:TEMP?")


UNCHANGED = ["0;60;OFF", '0,"No error"']
ADMIN_WDOG = ("the watchdog was set by the administrator (the command line): a client may shorten its delay, not "
              "switch it off or make it longer than 600 s")
ADMIN_TEMP = ("the over-temperature level was set by the administrator (the command line): a client may lower it, "
              "not switch it off or raise it above 70.00 C")


@pytest.mark.parametrize("path,document", ROUTES)
@pytest.mark.parametrize("args,token,message", [
    ((), "right", "changes from the web are off: tavlo-scpid runs without --http-write"),
    (("--http-write", "--read-only"), "right", "tavlo-scpid runs with --read-only"),
    (("--http-write",), None, "refused: no X-Tavlo-Token header"),
    (("--http-write",), "wrong", "refused: wrong X-Tavlo-Token (reload the page)"),
])
def test_refused_like_every_page_write(start_server, path, document, args, token, message):
    s = start_server(*args)
    sent = {"right": s.token() or "0" * 32, "wrong": "0123456789abcdef0123456789abcdef", None: None}[token]
    assert s.post(path, document, token=sent) == (403, {"error": {"message": message}})
    assert settings(s) == UNCHANGED
    assert s.post(path, document, token=sent, origin="http://evil.example")[0] == 403
    assert s.request("GET", path)[0] == 405


def test_settings_made_from_the_page(start_server):
    s = start_server("--http-write")
    token = s.token()
    status, reply = s.post(DELAY, {"delay_s": 30}, token=token)
    assert status == 200, reply
    assert reply["protection"]["watchdog"] == {"on": False, "delay_s": 30, "seconds_left": None}
    status, reply = s.post(WDOG, {"on": True}, token=token)
    assert (status, reply["protection"]["watchdog"]["on"]) == (200, True)
    assert 29 < reply["protection"]["watchdog"]["seconds_left"] <= 30
    status, reply = s.post(TEMP, {"temperature_limit_c": 60.5}, token=token)
    assert (status, reply["protection"]["temperature_limit_c"]) == (200, 60.5)
    assert settings(s) == ["1;30;60.50", '0,"No error"']
    assert s.get_json("/api/board")["protection"]["temperature_limit_c"] == 60.5
    # Off again, in the forms a state takes on /api/set too.
    assert s.post(WDOG, {"on": "off"}, token=token)[0] == 200
    assert s.post(TEMP, {"temperature_limit_c": None}, token=token)[0] == 200
    assert settings(s) == ["0;30;OFF", '0,"No error"']
    # The ranges' ends are taken.
    assert s.post(DELAY, {"delay_s": 3600}, token=token)[0] == 200
    assert s.post(DELAY, {"delay_s": 1}, token=token)[0] == 200
    assert s.post(TEMP, {"temperature_limit_c": 0}, token=token)[0] == 200
    assert s.post(TEMP, {"temperature_limit_c": 125}, token=token)[0] == 200
    assert settings(s) == ["0;1;125.00", '0,"No error"']


BAD = [
    (DELAY, {"delay_s": 0}, "\"delay_s\" must be seconds from 1 to 3600"),
    (DELAY, {"delay_s": 3600.5}, "\"delay_s\" must be seconds from 1 to 3600"),
    (DELAY, {"delay_s": "30"}, "\"delay_s\" must be seconds from 1 to 3600"),
    (DELAY, {"delay_s": None}, "\"delay_s\" must be seconds from 1 to 3600"),
    (TEMP, {"temperature_limit_c": 125.01}, "\"temperature_limit_c\" must be degrees Celsius from 0 to 125, or null "
                                            "for off"),
    (TEMP, {"temperature_limit_c": -1}, "\"temperature_limit_c\" must be degrees Celsius from 0 to 125, or null for "
                                        "off"),
    (TEMP, {"temperature_limit_c": "hot"}, "\"temperature_limit_c\" must be degrees Celsius from 0 to 125, or null "
                                           "for off"),
    (WDOG, {"on": 2}, "\"on\" must be true, false, 1, 0, \"on\" or \"off\""),
    (WDOG, {"on": None}, "\"on\" must be true, false, 1, 0, \"on\" or \"off\""),
    (WDOG, {}, "\"on\" is missing"),
    (WDOG, {"on": True, "delay_s": 30}, "unknown member \"delay_s\" (this setting takes \"on\")"),
    (DELAY, '{"delay_s":30,"delay_s":9999}', "the member \"delay_s\" is given twice"),
    (TEMP, "[60]", "the body must be a JSON object"),
]


@pytest.mark.parametrize("path,document,message", BAD)
def test_bad_values_change_nothing(start_server, path, document, message):
    s = start_server("--http-write")
    assert s.post(path, document, token=s.token()) == (400, {"error": {"message": message}})
    assert settings(s) == UNCHANGED


def test_not_json_changes_nothing(start_server):
    s = start_server("--http-write")
    status, reply = s.post(TEMP, "60", token=s.token(), extra={"Content-Type": "text/plain"})
    assert (status, reply) == (415, {"error": {"message": "the body must be JSON (Content-Type: application/json)"}})
    status, reply = s.post(TEMP, "{", token=s.token())
    assert status == 400 and reply["error"]["message"].startswith("the body is not valid JSON: "), reply
    assert settings(s) == UNCHANGED


# The administrator's settings (--watchdog 600 --max-temperature 70): tighter is allowed, looser is refused.
ADMINISTERED = [
    (WDOG, {"on": False}, 409, ADMIN_WDOG),
    (DELAY, {"delay_s": 601}, 409, ADMIN_WDOG),
    (TEMP, {"temperature_limit_c": None}, 409, ADMIN_TEMP),
    (TEMP, {"temperature_limit_c": 71}, 409, ADMIN_TEMP),
    (DELAY, {"delay_s": 30}, 200, None),
    (DELAY, {"delay_s": 600}, 200, None),
    (TEMP, {"temperature_limit_c": 50}, 200, None),
    (TEMP, {"temperature_limit_c": 70}, 200, None),
    (WDOG, {"on": True}, 200, None),
]


@pytest.mark.parametrize("path,document,status,message", ADMINISTERED)
def test_the_administrators_settings_are_tightened_never_loosened(start_server, path, document, status, message):
    s = start_server("--http-write", "--watchdog", "600", "--max-temperature", "70")
    before = settings(s)
    assert before == ["1;600;70.00", '0,"No error"']
    got, reply = s.post(path, document, token=s.token())
    if status == 409:
        assert (got, reply) == (409, {"error": {"message": message}})
        assert settings(s) == before
    else:
        assert got == 200, reply
        name = next(iter(document))
        scpi = {"on": "OUTP:PROT:WDOG?", "delay_s": "OUTP:PROT:WDOG:DEL?", "temperature_limit_c": "OUTP:PROT:TEMP?"}
        expected = {"on": "1", "delay_s": "{:g}", "temperature_limit_c": "{:.2f}"}[name].format(document[name])
        assert s.scpi(scpi[name])[0] == expected


def test_a_level_needs_the_boards_temperature(start_server):
    s = start_server("--http-write", korvan_port="sim:slot=5,na=temp")
    assert s.post(TEMP, {"temperature_limit_c": 60}, token=s.token()) == (
        422, {"error": {"message": "the board has no temperature reading"}})
    assert settings(s) == UNCHANGED
    # Off needs no reading.
    assert s.post(TEMP, {"temperature_limit_c": None}, token=s.token())[0] == 200
