// The storage network of the library's operation tests: a high-end array with two volumes, each
// over two host buses through one port per bus, with small target ids so that a disk's SCSI
// address names its path.
#pragma once

inline const char* const kLibopsCorvanite = R"({
  "hostBuses": [{"bus": 0, "name": "hba0", "sees": [{"array": "corv0", "port": "FA-7A"}]},
                {"bus": 1, "name": "hba1", "sees": [{"array": "corv0", "port": "FA-10B"}]}],
  "arrays": [{
    "name": "corv0", "family": "corvanite", "serial": "000190300184", "revision": "5670",
    "arrayDigits": "4D", "model": 16,
    "ports": [{"name": "FA-7A", "targetId": "0x1", "director": 6, "port": 0, "group": 0},
              {"name": "FA-10B", "targetId": "0x2", "director": 25, "port": 1, "group": 1}],
    "luns": [{"lun": 0, "kind": "volume", "blocks": 65536, "devnum": "0x0120"},
             {"lun": 1, "kind": "volume", "blocks": 65536, "devnum": "0x0121"}]
  }]
})";
