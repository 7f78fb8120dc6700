"""String building: a text grown by 20 k appends (s += f"{i},"), and a 200 k-line report of lines
made by f-strings and joined; the checksum counts characters and sevens."""


def bench():
    appended = ""
    for i in range(20000):
        appended += f"{i},"
    report = "\n".join(f"item {i}: {i * i} units, {'even' if i % 2 == 0 else 'odd'}" for i in range(200000))
    return len(appended) + appended.count("7") + len(report) + report.count("7")
