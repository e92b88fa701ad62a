"""NACA 4-digit tokens."""
import pytest

from vorlix_mesh import is_naca4, parse_naca4


@pytest.mark.parametrize(
    "token,expected",
    [
        ("naca2412", True),
        ("NACA2412", True),
        ("NACA 2412", True),
        ("Naca 2412", True),
        ("2412", True),
        (" 2412 ", True),
        ("naca 0012 ", True),
        ("2412naca", True),
        ("naca naca 0012", True),
        ("naca-2412", False),
        ("naca 24 12", False),
        ("naca23012", False),
        ("naca12", False),
        ("naca", False),
        ("", False),
        ("nanacaca0012", False),
        ("ＮＡＣＡ２４１２", False),
        ("naca２４１２", True),
        ("naca²412", True),
        ("\u00a0naca2412\u2003", True),
    ],
)
def test_is_naca4(token, expected):
    assert is_naca4(token) is expected


@pytest.mark.parametrize(
    "token,expected",
    [
        ("naca4512", (0.04, 0.5, 0.12)),
        ("naca0012", (0.0, 0.0, 0.12)),
        ("NACA 2412", (0.02, 0.4, 0.12)),
        ("naca4012", (0.04, 0.0, 0.12)),
        ("naca0000", (0.0, 0.0, 0.0)),
        ("naca9999", (0.09, 0.9, 0.99)),
        ("naca２４１２", (0.02, 0.4, 0.12)),
        # Divisions, not multiplications by 0.01 / 0.1.
        ("naca3735", (0.03, 0.7, 0.35)),
        ("naca6395", (0.06, 0.3, 0.95)),
    ],
)
def test_parse_naca4(token, expected):
    result = parse_naca4(token)
    assert type(result) is tuple and all(type(v) is float for v in result)
    assert result == expected


@pytest.mark.parametrize("token", [" naca 23012", "naca", "24 12"])
def test_parse_naca4_refuses_other_tokens_quoting_them_unchanged(token):
    with pytest.raises(ValueError) as info:
        parse_naca4(token)
    assert str(info.value) == f"Expected a NACA 4-digit profile (e.g. 'naca0012'), got '{token}'"


def test_digit_without_decimal_value_fails_in_the_number_conversion():
    with pytest.raises(ValueError):
        parse_naca4("naca²412")


def test_parse_naca4_docstring():
    lines = parse_naca4.__doc__.split("\n")
    assert lines[0] == "Parse a NACA 4-digit profile string into (camber, camber_loc, thick)."
    assert lines[1] == ""
    assert any("naca4512" in line and "0.04" in line for line in lines)
    assert any("naca0012" in line and "0.12" in line for line in lines)
    assert is_naca4.__doc__ == "Return True if profile is a NACA 4-digit token like naca2412 or 2412."
