import hashlib

import pytest

import usbclient as uc
from conftest import load_vectors

PROOFS = load_vectors()["proofs"]


@pytest.mark.parametrize("v", PROOFS, ids=lambda v: "salt%d" % v["salt"])
def test_des_form_matches_vector(v):
    assert uc.des_salt(v["salt"]) == v["des_salt"]
    assert uc.des_crypt(v["key"], v["des_salt"]) == v["des_crypt"]
    assert uc.des_proof(v["key"], v["salt"]) == v["des_crypt"][2:]


@pytest.mark.parametrize("v", PROOFS, ids=lambda v: "salt%d" % v["salt"])
def test_sha_form_matches_vector(v):
    assert uc.sha_prefix(v["salt"]) == v["sha_prefix"]
    assert uc.sha_proof(v["key"], v["salt"]).hex() == v["sha_digest"]


def test_des_proof_with_plus_in_salt():
    # The C library's crypt() refuses this salt; the proof must still work.
    assert uc.des_proof("secret", 62) == "X/eXT29FYs6"


@pytest.mark.parametrize("salt", [0, 1, 63, 64, 0xFFFFFFFF, 0x80000000, -1])
def test_salt_characters_come_from_the_alphabet(salt):
    assert len(uc.des_salt(salt)) == 2
    assert len(uc.sha_prefix(salt)) == 4
    assert set(uc.des_salt(salt) + uc.sha_prefix(salt)) <= set(uc.ALPHABET)


def test_alphabet_is_base64():
    assert len(uc.ALPHABET) == 64 and len(set(uc.ALPHABET)) == 64
    assert uc.ALPHABET[0] == "A" and uc.ALPHABET[62] == "+"


@pytest.mark.parametrize("extra", [0, 1, 30])
def test_sha_key_is_cut_after_67_characters(extra):
    key = "k" * 67
    longer = key + "x" * extra
    assert uc.sha_proof(longer, 7) == uc.sha_proof(key, 7)
    assert uc.sha_proof(key, 7) == hashlib.sha1(
        (uc.sha_prefix(7) + key).encode()).digest()


def test_sha_key_of_66_characters_is_whole():
    assert uc.sha_proof("k" * 66, 7) != uc.sha_proof("k" * 66 + "x", 7)
