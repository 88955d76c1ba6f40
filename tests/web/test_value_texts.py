"""Texts the daemon fills into templates and writes to its log: flag values
and the accepted locales, as a browser and an administrator see them."""

import os
import unittest

from kilnsandbox import SandboxTestCase, write_file


class ValueTextTest(SandboxTestCase):
    settings = {"logLevel": 5, "ejectOnDone": "on", "cdrdao": "off"}

    @classmethod
    def prepare(cls, web):
        write_file(os.path.join(web, "config", "values.html"), "[@ejectOnDone@|@cdrdao@|@portNo@]")
        write_file(os.path.join(web, "locales.html"), "[@LOCALES@]")
        write_file(os.path.join(web, "lang.html"), "english")
        write_file(os.path.join(web, "lang_de.html"), "deutsch")

    def get(self, path, headers=""):
        with self.box.connect() as conn:
            conn.send(f"GET {path} HTTP/1.0\r\nHost: 127.0.0.1\r\n{headers}\r\n")
            data = conn.read_all().decode("utf-8", "replace")
        return data.partition("\r\n\r\n")[2]

    def test_flags_are_true_or_false_in_value_markers_and_the_reload_log(self):
        self.assertEqual(self.get("/config/values.html"), f"[true|false|{self.box.port}]")
        texts = [text for level, text in self.box.log_entries() if level == 5]
        self.assertIn('"ejectOnDone" "true"', texts)
        self.assertIn('"cdrdao" "false"', texts)
        self.assertIn(f'"portNo" "{self.box.port}"', texts)
        # The file itself keeps the words it is written in.
        with open(self.box.config_file) as f:
            self.assertIn("ejectOnDone on\n", f.read())

    def test_accepted_locales_in_quality_order(self):
        cases = [
            ("de-DE, fr;q=0.7, en;q=0.5", "[de_DE, fr, en]"),
            ("en;q=0.5, fr-CA;q=0.8, de", "[de, fr_CA, en]"),
            ("", "[]"),
        ]
        for accept, expected in cases:
            with self.subTest(accept=accept):
                header = f"Accept-Language: {accept}\r\n" if accept else ""
                self.assertEqual(self.get("/locales.html", header), expected)

    def test_a_locale_with_a_country_still_finds_its_languages_pages(self):
        self.assertEqual(self.get("/lang.html", "Accept-Language: de-DE, en;q=0.5\r\n"), "deutsch")
        self.assertEqual(self.get("/lang.html", "Accept-Language: en-GB, de;q=0.5\r\n"), "english")


if __name__ == "__main__":
    unittest.main()
