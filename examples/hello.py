import varneth

print("varneth imported:", varneth.__name__)
