import varneth


def test_module_imports():
    assert varneth.__name__ == "varneth"
