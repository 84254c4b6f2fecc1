"""`--sql`: a query over a dataset of `--parquet`, run by DuckDB.

Each table of the dataset is a view by its name, its files read with Hive
partitioning, the partition value `recording` a string however it looks
(a name "0042" stays "0042"). Times are shown in UTC. The result is printed
as a table, or as CSV; values are shown as DuckDB writes them as text.
"""

import csv
import os

from .dataset import TABLES
from .recording import InspectError

NUMERIC = ("TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT", "UTINYINT", "USMALLINT", "UINTEGER",
           "UBIGINT", "UHUGEINT", "FLOAT", "DOUBLE", "DECIMAL")
NULL = "NULL"


def _literal(text):
    return "'" + text.replace("'", "''") + "'"


def connect(dataset):
    """A DuckDB connection with a view for each table the dataset holds."""
    import duckdb

    if not any(os.path.isdir(os.path.join(dataset, t)) for t in TABLES):
        raise InspectError(f"{dataset}: not a dataset of kiv-inspect --parquet (no {', '.join(TABLES)} directory)")
    con = duckdb.connect()
    con.execute("SET TimeZone = 'UTC'")
    for table in TABLES:
        directory = os.path.join(dataset, table)
        if not any(name.endswith(".parquet") and not name.startswith(".")
                   for _, _, names in os.walk(directory) for name in names):
            continue
        files = os.path.join(directory, "*", "*.parquet")
        con.execute(
            f"CREATE VIEW {table} AS SELECT * FROM read_parquet({_literal(files)}, hive_partitioning = true, "
            "hive_types = {'recording': VARCHAR}, hive_types_autocast = false)"
        )
    return con


def query(con, text):
    """Runs the query; returns the column names, whether each is a number,
    and the rows as text (None for NULL)."""
    import duckdb

    try:
        relation = con.sql(text)
        if relation is None:  # a statement without a result
            return [], [], []
        names = relation.columns
        numeric = [str(t).split("(")[0] in NUMERIC for t in relation.types]
        as_text = ", ".join(f'CAST("{n.replace(chr(34), chr(34) * 2)}" AS VARCHAR)' for n in names)
        rows = relation.project(as_text).fetchall()
    except duckdb.Error as exc:
        raise InspectError(f"--sql: {str(exc).splitlines()[0]}") from None
    return names, numeric, rows


def format_table(names, numeric, rows):
    """The result as lines of aligned columns, numbers to the right."""
    cells = [[NULL if v is None else v for v in row] for row in rows]
    widths = [max([len(n)] + [len(r[i]) for r in cells]) for i, n in enumerate(names)]

    def line(values):
        return "  ".join(v.rjust(w) if right else v.ljust(w) for v, w, right in zip(values, widths, numeric)).rstrip()

    lines = [line(names), line(["-" * w for w in widths])]
    lines += [line(r) for r in cells]
    lines.append(f"({len(rows)} row{'s' if len(rows) != 1 else ''})")
    return lines


def write_csv(names, rows, out):
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(names)
    writer.writerows(["" if v is None else v for v in row] for row in rows)
