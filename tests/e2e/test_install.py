"""The install step: binary in place, identifier settings fresh and private, nothing overwritten."""
import os
import re
import stat
import subprocess

from conftest import BUILD_DIR, SOURCE_DIR


def install(root):
    env = dict(os.environ, QV_BUILD_DIR=str(BUILD_DIR))
    return subprocess.run([str(SOURCE_DIR / "scripts" / "install"), str(root)], env=env,
                          capture_output=True, text=True, timeout=600)


def test_install_writes_fresh_private_settings_once(tmp_path):
    roots = [tmp_path / "a", tmp_path / "b"]
    settings = []
    for root in roots:
        r = install(root)
        assert r.returncode == 0, r.stderr
        assert (root / "bin" / "qv_module_didaror_urorad").exists()
        for name in ("config.file", "qv_module_didaror_urorad.conf"):
            assert stat.S_IMODE((root / "etc" / name).stat().st_mode) == 0o600
        text = (root / "etc" / "config.file").read_text()
        assert re.fullmatch(r"identifier_key \d{93}\nidentifier_iv [A-Za-z0-9]{15}\n", text), text
        settings.append(text)
        v = subprocess.run([str(root / "bin" / "qv_module_didaror_urorad"), "-V"],
                           env=dict(os.environ, QORVANE_ROOT=str(root)), capture_output=True, text=True)
        assert (v.returncode, v.stdout) == (0, "2.0\n")
    assert settings[0] != settings[1]

    # A second install keeps what the installation already has.
    r = install(roots[0])
    assert r.returncode == 0, r.stderr
    assert (roots[0] / "etc" / "config.file").read_text() == settings[0]
