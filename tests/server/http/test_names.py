# The lab's channel names on the web page's side: /api/board carries them (and stays valid against its schema),
# a rename by any client reaches the live feed at once, a write's read-back names its channel.
from test_http import board_validator
from conftest import EventStream


def test_api_board_carries_the_names_given_once(start_server, tmp_path):
    names = tmp_path / "names"
    names.write_text("# rig 4\npower 1 DUT supply\n")
    s = start_server(env={"TAVLO_NAMES": str(names)})
    assert s.scpi('ANAL:LAB "heater bias",(@3)', "ANAL:VOLT 1.2,(@3)") == ['0,"No error"']
    board = s.get_json("/api/board")
    board_validator().validate(board)
    assert board["analog"][2] == {"channel": 3, "name": "heater bias", "volt": 1.2, "min": -10.0, "max": 10.0,
                                  "on": False}
    assert board["power"][0]["name"] == "DUT supply"
    # Channels without a name are as they always were.
    assert board["analog"][0] == {"channel": 1, "volt": 0.0, "min": -10.0, "max": 10.0, "on": False}
    assert "name" not in board["digital"][0]
    assert names.read_text() == "# rig 4\npower 1 DUT supply\nanalog 3 heater bias\n"


def test_a_rename_reaches_the_live_page_at_once(start_server, tmp_path):
    s = start_server(env={"TAVLO_NAMES": str(tmp_path / "names")})
    viewer = EventStream(s)
    assert viewer.wait_for(lambda n, d: n == "board") is not None
    # Nothing on the board changes: only the name does, and the page hears of it.
    assert s.scpi('ROUT:LAB "Pump",(@2)') == ['0,"No error"']
    named = viewer.wait_for(lambda n, d: n == "board" and d["digital"][1].get("name") == "Pump", timeout=3)
    assert named is not None
    viewer.close()


def test_a_writes_read_back_names_its_channel(start_server, tmp_path):
    names = tmp_path / "names"
    names.write_text("analog 2 probe\n")
    s = start_server("--http-write", env={"TAVLO_NAMES": str(names)})
    status, reply = s.post_set({"kind": "analog", "channel": 2, "name": "volt", "value": 0.5}, token=s.token())
    assert status == 200, reply
    assert reply["analog"] == [{"channel": 2, "name": "probe", "volt": 0.5, "min": -10.0, "max": 10.0, "on": False}]
