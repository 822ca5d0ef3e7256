"""The client check and the three VM listings through the real program against
the platform simulator, over HTTP and over HTTPS: exit codes, the exact lines
on standard output, what crossed the wire, and that no credential leaks."""
import re
import subprocess
import urllib.parse

import pytest

from conftest import default_sim_seed, read_log, run_module, unique_vm_id, write_module_config
from platform_sim import CLOUDBROKER, TOKEN_PATH, PlatformSim

HEADER = "ID|Name|Account ID|RG ID|Description\n"
LOG_LINE = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] (Error|Warning|Info): .*\n", re.M)

CHECK_CLIENT = "virtual int QvModuleDidarorUrorad::check_client(const bool&)"
LIST_ALL = "virtual int QvModuleDidarorUrorad::list_all_resources()"
GET_VM_LIST = ("std::vector<didaror_urorad_vm_info> QvModuleDidarorUrorad::get_vm_list_by_json"
               "(std::shared_ptr<CurlAPI>)")
PROCESS_REQUEST = ("CurlApiStatus CurlAPI::ProcessApiRequest(const string&, const string&, "
                   "const RequestType&, const APIRole&)")
LOAD_CONFIG = "virtual bool QvModuleDidarorUrorad::load_module_config()"
CONFIG_NOT_LOADED = "Unable to load configuration from config file."


def without_log_lines(text):
    """Standard output without the log lines that the logger copies there."""
    return LOG_LINE.sub("", text)


def error_lines(log):
    """The texts of the log's Error lines, without time stamp and level."""
    return [line.split("] Error: ", 1)[1] for line in log.splitlines() if "] Error: " in line]


def make_ca(directory):
    """A self-signed certificate for 127.0.0.1 that is its own CA; returns (cert, key)."""
    cert, key = directory / "ca.pem", directory / "ca-key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    return cert, key


class Platform:
    """A running simulator and an installation root configured for it."""

    def __init__(self, sim, root, seed, ca):
        self.sim, self.root, self.seed, self.ca = sim, root, seed, ca
        sim.client_id = seed["clients"][0]["clientId"]
        sim.client_secret = seed["clients"][0]["clientSecret"]
        sim.hypervisor_backup_path, sim.local_backup_path = next(iter(seed["backupPathMap"].items()))

    @property
    def client_secret(self):
        return self.sim.client_secret

    def configure(self, **overrides):
        """(Re)writes the module configuration file; `overrides` as for write_module_config."""
        values = {"ca_info": str(self.ca)} if self.ca else {}
        values.update(overrides)
        return write_module_config(self.root, self.sim, **values)

    def run(self, *args):
        return run_module(self.root, *args, timeout=60)


@pytest.fixture
def seed(tmp_path):
    backup_dir = tmp_path / "shared-backup"
    backup_dir.mkdir(exist_ok=True)
    return default_sim_seed(backup_dir)


@pytest.fixture(params=["http", "https"])
def platform(request, tmp_path, qv_root, seed):
    cert = key = None
    if request.param == "https":
        cert, key = make_ca(tmp_path)
    sim = PlatformSim(seed, tmp_path / "sim", cert=cert, key=key).start()
    try:
        p = Platform(sim, qv_root, seed, cert)
        p.configure()
        yield p
    finally:
        sim.stop()


# ---- client check ------------------------------------------------------------

@pytest.mark.parametrize("secret, code", [(None, 0), ("wrong-secret", 12)])
def test_check_client_prints_version_then_logs_in(platform, secret, code):
    if secret:
        platform.configure(client_secret=secret)
    r = platform.run("-t")
    assert r.returncode == code, r.stdout
    assert r.stdout.startswith("Module version: 2.0\n")
    assert without_log_lines(r.stdout) == "Module version: 2.0\n"
    assert [e["path"] for e in platform.sim.journal()] == [TOKEN_PATH]
    if code:
        assert CHECK_CLIENT + ": can't login to platform\n" in read_log(platform.root)
    else:
        assert read_log(platform.root) == ""


@pytest.mark.parametrize("overrides", [
    {"enable_ssl": "no"},          # no CA file: libcurl's default store cannot verify the simulator
    {"ca_info": None},             # no CA file given at all
])
def test_https_refuses_a_certificate_it_cannot_verify(tmp_path, qv_root, seed, overrides):
    cert, key = make_ca(tmp_path)
    with PlatformSim(seed, tmp_path / "sim", cert=cert, key=key) as sim:
        p = Platform(sim, qv_root, seed, cert)
        p.configure(**overrides)
        r = p.run("-t")
        assert r.returncode == 12
        assert PROCESS_REQUEST + ": curl request has failed\n" in read_log(qv_root)
        assert sim.journal() == []


# ---- listings ------------------------------------------------------------------

def listing_seed(seed):
    """The default VM, one without name and description, one whose texts hold
    blanks, '&' and '|' (written as they are), and one whose texts hold line
    breaks and a line that reads like another VM (each break written as a blank)."""
    web = seed["vms"][0]
    seed["vms"] += [
        {"id": unique_vm_id(), "name": "", "desc": "", "accountId": 4, "rgId": 8, "gid": 1},
        {"id": unique_vm_id(), "name": "db  a&b", "desc": " x|y ", "accountId": 3, "rgId": 7, "gid": 1},
        {"id": unique_vm_id(), "name": "db\nmain", "accountId": 3, "rgId": 7, "gid": 1,
         "desc": "primary database\r\nowner: ops|team\n4101|ghost|7|55|x"},
    ]
    ids = [vm["id"] for vm in seed["vms"]]
    lines = ("%d|web|3|7|web server\n" % web["id"] +
             "%d|<empty>|4|8|<empty>\n" % ids[1] +
             "%d|db  a&b|3|7| x|y \n" % ids[2] +
             "%d|db main|3|7|primary database  owner: ops|team 4101|ghost|7|55|x\n" % ids[3])
    return lines


@pytest.mark.parametrize("option, expected", [
    ("-l", "{vms}"),
    ("-L", HEADER + "{vms}"),
    ("-c", HEADER),
])
def test_listings_are_byte_exact(tmp_path, qv_root, seed, option, expected):
    vms = listing_seed(seed)
    with PlatformSim(seed, tmp_path / "sim") as sim:
        Platform(sim, qv_root, seed, None).configure()
        r = run_module(qv_root, option, text=False)
        assert (r.returncode, r.stdout, r.stderr) == (0, expected.format(vms=vms).encode(), b"")
        assert read_log(qv_root) == ""
        paths = [e["path"] for e in sim.journal()]
        assert paths == ([] if option == "-c" else [TOKEN_PATH, TOKEN_PATH, CLOUDBROKER + "/compute/list"])


def test_listing_over_https(platform):
    r = platform.run("-L")
    assert (r.returncode, r.stdout) == (0, HEADER + "%d|web|3|7|web server\n" % platform.seed["vms"][0]["id"])


VM = '{"id": 5, "accountId": 3, "rgId": 7, "name": "a", "desc": "b"}'

# (answer of /compute/list, exit code, Error lines the listing adds after the request)
BAD_LISTS = [
    pytest.param('{"data": [], "entryCount": 0}', 12, [LIST_ALL + ": can't get info about VMs"], id="no-vms"),
    pytest.param('{"data": {}}', 12, [GET_VM_LIST + ": there is no array in response data",
                                      LIST_ALL + ": can't get info about VMs"], id="data-not-array"),
    pytest.param('{"data": [%s, %s, 7]}' % (VM, VM), 12,
                 [GET_VM_LIST + ": VMs array doesn't contain object",
                  LIST_ALL + ": can't get info about VMs"], id="third-not-object"),
    pytest.param("not json", 13, None, id="not-json"),
    pytest.param("[]", 13, None, id="not-object"),
    pytest.param('{"entries": []}', 13, None, id="no-data"),
    pytest.param('{"data": [%s]}' % VM.replace('"desc": "b"', '"desc": null'), 13, None, id="desc-null"),
    pytest.param('{"data": [%s]}' % VM.replace('"id": 5', '"id": "5"'), 13, None, id="id-string"),
    pytest.param('{"data": [%s]}' % VM.replace(', "rgId": 7', ''), 13, None, id="rgId-missing"),
    pytest.param('{"data": [%s' % VM, 13, None, id="truncated"),
]


@pytest.mark.parametrize("option, printed", [("-l", ""), ("-L", HEADER)])
@pytest.mark.parametrize("body, code, errors", BAD_LISTS)
def test_empty_or_malformed_vm_list(tmp_path, qv_root, seed, option, printed, body, code, errors):
    with PlatformSim(seed, tmp_path / "sim") as sim:
        Platform(sim, qv_root, seed, None).configure()
        sim.fault("/compute/list", status=200, body=body)
        r = run_module(qv_root, option)
    assert r.returncode == code
    assert without_log_lines(r.stdout) == printed
    log = read_log(qv_root)
    logged = error_lines(log)
    if errors is not None:
        assert logged == errors
    else:
        assert len(logged) == 1 and logged[0].startswith("unsigned int QvModuleUniversal::run(): ")


def test_failed_list_request_names_endpoint_status_and_body(tmp_path, qv_root, seed):
    with PlatformSim(seed, tmp_path / "sim") as sim:
        Platform(sim, qv_root, seed, None).configure()
        sim.fault("/compute/list", status=500, body="boom")
        r = run_module(qv_root, "-l")
    assert r.returncode == 12
    assert without_log_lines(r.stdout) == ""
    logged = error_lines(read_log(qv_root))
    assert logged == [
        PROCESS_REQUEST + 'request with url: "/compute/list" has failed. http response code: 500, '
                          "response data: boom",
        "std::string CurlAPI::GetVMList(): request has failed",
        GET_VM_LIST + ": error occurred while requesting  a VM list",
        LIST_ALL + ": can't get info about VMs",
    ]


def test_rejected_login_during_a_listing_exits_2_after_the_header(tmp_path, qv_root, seed):
    with PlatformSim(seed, tmp_path / "sim") as sim:
        Platform(sim, qv_root, seed, None).configure(client_secret="wrong")
        r = run_module(qv_root, "-L")
    assert r.returncode == 2
    assert without_log_lines(r.stdout) == HEADER
    logged = error_lines(read_log(qv_root))
    assert logged[1:] == [
        "std::string CurlAPI::Login(): request has failed",
        "int QvModuleDidarorUrorad::login_to_de(std::shared_ptr<CurlAPI>&): failed to login",
        CHECK_CLIENT + ": can't login to platform",
        LIST_ALL + ": unable to run module on this client. See logs",
    ]
    assert logged[0].startswith(PROCESS_REQUEST + 'request with url: "/v1/oauth/access_token" has failed.'
                                                  " http response code: 401")


# ---- what crossed the wire -------------------------------------------------------

def test_journal_shows_paths_headers_and_encoded_fields(tmp_path, qv_root, seed):
    client_id, secret = "backup client&co", "s3 cr&t=+%/~x.-_"
    seed["clients"] = [{"clientId": client_id, "clientSecret": secret}]
    with PlatformSim(seed, tmp_path / "sim") as sim:
        Platform(sim, qv_root, seed, None).configure()
        r = run_module(qv_root, "-l")
        journal = sim.journal()
        auth = [v for k, v in journal[-1]["headers"] if k.lower() == "authorization"]
        assert len(auth) == 1 and auth[0].startswith("bearer ")
        assert sim.call("/compute/list", token=auth[0][len("bearer "):])[0] == 200, "a token the platform issued"
    assert r.returncode == 0, r.stdout

    assert [e["path"] for e in journal] == [TOKEN_PATH, TOKEN_PATH, CLOUDBROKER + "/compute/list"]
    login_body = ("grant_type=client_credentials&client_id=backup%20client%26co"
                  "&client_secret=s3%20cr%26t%3D%2B%25%2F~x.-_&response_type=id_token")
    for login in journal[:2]:
        assert login["body"] == login_body
        assert login["fields"] == [["grant_type", "client_credentials"], ["client_id", client_id],
                                   ["client_secret", secret], ["response_type", "id_token"]]
        assert not [h for h in login["headers"] if h[0].lower() == "authorization"]
        assert ["Accept", "application/json"] in login["headers"]
        assert ["Content-Type", "application/x-www-form-urlencoded"] in login["headers"]

    listing = journal[2]
    assert (listing["method"], listing["body"], listing["fields"]) == ("POST", "", [])
    assert ["Accept", "application/json"] in listing["headers"]


# ---- credentials stay out of the log, standard output and the trace ----------------

KNOWN_TOKEN = "first-login-token-0123456789abcdef"


@pytest.mark.parametrize("option, wrong_secret, list_fault, code", [
    ("-t", False, False, 0),
    ("-l", False, False, 0),
    ("-L", False, False, 0),
    ("-t", True, False, 12),
    ("-l", False, True, 12),
])
def test_no_credential_leaks_even_with_verbose_trace(platform, option, wrong_secret, list_fault, code):
    sim = platform.sim
    secret = platform.client_secret + ("-wrong" if wrong_secret else "")
    platform.configure(curl_verbose="", client_secret=secret)
    if not wrong_secret:
        # The first login gets a token this test knows; a second one gets the simulator's own.
        sim.fault(TOKEN_PATH, status=200, body='{"access_token": "%s", "token_type": "bearer"}' % KNOWN_TOKEN)
    if list_fault:
        sim.fault("/compute/list", status=500, body="boom")
    r = platform.run(option)
    assert r.returncode == code, r.stdout

    tokens = {v.split(" ", 1)[1] for e in sim.journal() for k, v in e["headers"] if k.lower() == "authorization"}
    if not wrong_secret:
        tokens.add(KNOWN_TOKEN)
    assert len(tokens) == {"-t": 0 if wrong_secret else 1, "-l": 2, "-L": 2}[option]
    assert "> POST " + TOKEN_PATH in r.stderr, "the verbose trace is on"
    if option != "-t":
        assert "> Authorization:" in r.stderr, "the trace shows the request headers"
    for name, text in (("stdout", r.stdout), ("stderr", r.stderr), ("log", read_log(platform.root))):
        for value in tokens | {secret, urllib.parse.quote(secret, safe="")}:
            assert value not in text, "%s shows a credential" % name


# ---- the module configuration file -------------------------------------------------------

RESTORE_PARAMETERS = (
    "restore_to_original_vm: bool :false:Invoke this option to restore backuped disks to original VM:\n"
    "local_backup_path: string ::Provide local_backup_path where backups would be stored."
    " This field overrides the local_backup_path setting from the config file.\n"
    "hypervisor_backup_path: string ::Provide hypervisor_backup_path where backups would be stored."
    " This field overrides the hypervisor_backup_path setting from the config file.\n")


def test_restore_parameters(qv_root):
    r = run_module(qv_root, "-o")
    assert (r.returncode, r.stdout, r.stderr) == (0, RESTORE_PARAMETERS, "")


@pytest.mark.parametrize("option", ["-t", "-l", "-L", "-c"])
@pytest.mark.parametrize("in_place", ["nothing", "a directory"])
def test_missing_or_unreadable_configuration_file_exits_2(qv_root, option, in_place):
    path = qv_root / "etc" / "qv_module_didaror_urorad.conf"
    if in_place == "a directory":
        path.mkdir()
    r = run_module(qv_root, option)
    assert r.returncode == 2
    assert without_log_lines(r.stdout) == ""
    assert error_lines(read_log(qv_root)) == ["%s: failed to open config file: %s" % (LOAD_CONFIG, path),
                                              CONFIG_NOT_LOADED]


@pytest.mark.parametrize("value, code", [
    ("yes", 0), ("true", 0), ("no", 0), ("false", 0),
    ("YES", 2), ("True", 2), ("1", 2), ("on", 2), ("no thanks", 2),
])
def test_enable_ssl_values(tmp_path, qv_root, seed, value, code):
    with PlatformSim(seed, tmp_path / "sim") as sim:
        p = Platform(sim, qv_root, seed, None)
        p.configure(enable_ssl=value)
        r = p.run("-t")
        journal = sim.journal()
    assert r.returncode == code, r.stdout
    errors = error_lines(read_log(qv_root))
    if code:
        assert errors == ["%s: unknown enable_ssl  option value: %s" % (LOAD_CONFIG, value), CONFIG_NOT_LOADED]
        assert r.stdout == "" or without_log_lines(r.stdout) == ""
        assert journal == []
    else:
        assert errors == [] and r.stdout == "Module version: 2.0\n"
