#!/usr/bin/python3
"""Signs account pairing assertions with PyJWT, for the tests.

stdin: {"keys": ["a", ...], "tokens": [{"key": "a", "header": {...}, "claims": {...}}, ...]}
stdout: {"jwks": [public JWK of each key, kid = its name], "pems": {name: private key PEM},
         "tokens": [compact ES256 JWS of each token]}
Each header is given to PyJWT as its extra headers (a "typ" of null leaves
the member out); a header whose "alg" is not ES256 is written as given over
an ES256 signature.
"""
import base64
import json
import sys

import jwt
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


spec = json.load(sys.stdin)
keys = {name: ec.generate_private_key(ec.SECP256R1()) for name in spec.get("keys", [])}
out = {"jwks": [], "pems": {}, "tokens": []}
for name, key in keys.items():
    numbers = key.public_key().public_numbers()
    out["jwks"].append({"kty": "EC", "crv": "P-256", "kid": name, "x": b64url(numbers.x.to_bytes(32, "big")),
                        "y": b64url(numbers.y.to_bytes(32, "big")), "alg": "ES256", "use": "sig"})
    out["pems"][name] = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                          serialization.NoEncryption()).decode()
es256 = jwt.algorithms.ECAlgorithm(jwt.algorithms.ECAlgorithm.SHA256)
for token in spec.get("tokens", []):
    header = token.get("header", {})
    key = keys[token["key"]]
    if header.get("alg", "ES256") == "ES256":
        out["tokens"].append(jwt.encode(token["claims"], key, algorithm="ES256", headers=header))
        continue
    # PyJWT signs with the algorithm a header names: another "alg" is
    # written by hand over an ES256 signature.
    header = {k: v for k, v in header.items() if v is not None}
    signing_input = (b64url(json.dumps(header, separators=(",", ":")).encode()) + "." +
                     b64url(json.dumps(token["claims"], separators=(",", ":")).encode()))
    out["tokens"].append(signing_input + "." + b64url(es256.sign(signing_input.encode(), key)))
json.dump(out, sys.stdout)
