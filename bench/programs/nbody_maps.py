"""N-body on dicts keyed by name: the system is a dict from each body's name to a dict of its
position, velocity and mass; each step updates the pairs by name and moves every body."""
import math

STEPS = 40000
SOLAR_MASS = 4 * math.pi * math.pi
DAYS = 365.24
NAMES = ["sun", "jupiter", "saturn", "uranus", "neptune"]
PAIRS = [(NAMES[i], NAMES[j]) for i in range(len(NAMES)) for j in range(i + 1, len(NAMES))]


def body(x, y, z, vx, vy, vz, mass):
    return {"x": x, "y": y, "z": z, "vx": vx * DAYS, "vy": vy * DAYS, "vz": vz * DAYS,
            "mass": mass * SOLAR_MASS}


def make_system():
    return {
        "sun": body(0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0),
        "jupiter": body(4.84143144246472090e+00, -1.16032004402742839e+00, -1.03622044471123109e-01,
                        1.66007664274403694e-03, 7.69901118419740425e-03, -6.90460016972063023e-05,
                        9.54791938424326609e-04),
        "saturn": body(8.34336671824457987e+00, 4.12479856412430479e+00, -4.03523417114321381e-01,
                       -2.76742510726862411e-03, 4.99852801234917238e-03, 2.30417297573763929e-05,
                       2.85885980666130812e-04),
        "uranus": body(1.28943695621391310e+01, -1.51111514016986312e+01, -2.23307578892655734e-01,
                       2.96460137564761618e-03, 2.37847173959480950e-03, -2.96589568540237556e-05,
                       4.36624404335156298e-05),
        "neptune": body(1.53796971148509165e+01, -2.59193146099879641e+01, 1.79258772950371181e-01,
                        2.68067772490389322e-03, 1.62824170038242295e-03, -9.51592254519715870e-05,
                        5.15138902046611451e-05),
    }


def offset_momentum(sys):
    px = py = pz = 0.0
    for name in NAMES:
        b = sys[name]
        px += b["vx"] * b["mass"]
        py += b["vy"] * b["mass"]
        pz += b["vz"] * b["mass"]
    sun = sys["sun"]
    sun["vx"], sun["vy"], sun["vz"] = -px / SOLAR_MASS, -py / SOLAR_MASS, -pz / SOLAR_MASS


def advance(sys, dt):
    for ni, nj in PAIRS:
        bi, bj = sys[ni], sys[nj]
        dx, dy, dz = bi["x"] - bj["x"], bi["y"] - bj["y"], bi["z"] - bj["z"]
        d2 = dx * dx + dy * dy + dz * dz
        mag = dt / (d2 * math.sqrt(d2))
        mi, mj = bi["mass"], bj["mass"]
        bi["vx"] -= dx * mj * mag
        bi["vy"] -= dy * mj * mag
        bi["vz"] -= dz * mj * mag
        bj["vx"] += dx * mi * mag
        bj["vy"] += dy * mi * mag
        bj["vz"] += dz * mi * mag
    for b in sys.values():
        b["x"] += dt * b["vx"]
        b["y"] += dt * b["vy"]
        b["z"] += dt * b["vz"]


def energy(sys):
    e = 0.0
    for name in NAMES:
        b = sys[name]
        e += 0.5 * b["mass"] * (b["vx"] * b["vx"] + b["vy"] * b["vy"] + b["vz"] * b["vz"])
    for ni, nj in PAIRS:
        b, c = sys[ni], sys[nj]
        dx, dy, dz = b["x"] - c["x"], b["y"] - c["y"], b["z"] - c["z"]
        e -= (b["mass"] * c["mass"]) / math.sqrt(dx * dx + dy * dy + dz * dz)
    return e


def bench():
    sys = make_system()
    offset_momentum(sys)
    for _ in range(STEPS):
        advance(sys, 0.01)
    return energy(sys)
